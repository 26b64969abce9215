/*
 * Splits a blank-separated address list into words and turns an application id into a starting
 * index within such a list.
 */
#include "client-daemons.h"

namespace trv_client {

std::vector<std::string> split_daemon_list(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *p = text;; ++p) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\0') {
            // Only a non-empty word is stored, so "a  b " gives two words.
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return words;
}

size_t first_daemon_for(uint64_t appid, size_t count)
{
    /* The id is random: its high half spreads applications evenly. */
    return count ? (size_t)((appid >> 32) % count) : 0;
}

} // namespace trv_client
