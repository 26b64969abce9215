/*
 * The owner of a descriptor: closes it when destroyed or given another,
 * and hands it on only by a move, so that every path out of a function
 * (an early return, std::bad_alloc) closes what is still held.
 */
#ifndef TRV_TRANSPORT_UNIQUE_FD_H
#define TRV_TRANSPORT_UNIQUE_FD_H

#include <unistd.h>

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    /* The descriptor, -1 for none; still owned. */
    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ != -1; }
    /* The descriptor, no longer owned. */
    int release() noexcept
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    /* Closes what is held, and holds `fd` instead. */
    void reset(int fd = -1) noexcept
    {
        if (fd_ != -1)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

#endif
