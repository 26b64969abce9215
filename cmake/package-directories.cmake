# Run by cpack between staging the files and packing them: every directory
# of the packages gets mode 0755, as Debian has them, whatever the umask of
# the one who builds (the directories that the installation creates on the
# way to a file are made with the umask).
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(path ${staged})
  if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
    file(CHMOD "${path}" DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()
