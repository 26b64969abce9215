/*
 * Hashes the id's eight in-memory bytes with SHA-256 and prints the first four digest bytes in
 * hexadecimal.
 */
#include "id-digest.h"

#include <openssl/evp.h>

#include <stdio.h>

std::string daemon_id_digest(uint64_t appid)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(&appid, sizeof(appid), md, &n, EVP_sha256(), nullptr) != 1 || n < 4)
        return "????????";
    char hex[9];
    snprintf(hex, sizeof(hex), "%02x%02x%02x%02x", md[0], md[1], md[2], md[3]);
    return hex;
}
