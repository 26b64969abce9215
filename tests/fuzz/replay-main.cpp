/*
 * The fuzz targets without libFuzzer: runs LLVMFuzzerTestOneInput once on
 * every file named on the command line, or in the directories named, in
 * name order.  Built with the normal compiler and run by CTest, it keeps
 * every corpus input, crash reproducers included, passing.
 *
 * With --answers FILE it also compares what the daemon answered to each
 * input with the digest FILE records for it (one "name digest" line per
 * input), and fails on any difference; --record-answers FILE writes the
 * digests instead, for when an answer changes on purpose.
 */
#include "fuzz-check.h"

#include <stdint.h>
#include <stdio.h>

#include <string.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> inputs_of(const fs::path &arg)
{
    std::vector<fs::path> files;
    if (fs::is_directory(arg)) {
        for (const auto &entry : fs::directory_iterator(arg))
            if (entry.is_regular_file())
                files.push_back(entry.path());
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(arg);
    }
    return files;
}

/* Input name -> digest of the answers to it. */
using Answers = std::map<std::string, std::string>;

Answers read_answers(const std::string &path)
{
    Answers answers;
    std::ifstream in(path);
    std::string name, digest;
    while (in >> name >> digest)
        answers[name] = digest;
    return answers;
}

std::string digest_text(uint64_t digest)
{
    char text[17];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)digest);
    return text;
}

bool replay(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        fprintf(stderr, "cannot read %s\n", file.c_str());
        return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    /* Announced before the run, so that a crash names its input. */
    fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::string compare_with, record_to;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        if (strcmp(argv[first], "--answers") == 0)
            compare_with = argv[first + 1];
        else if (strcmp(argv[first], "--record-answers") == 0)
            record_to = argv[first + 1];
        else
            break;
    }
    if (first >= argc) {
        fprintf(stderr, "usage: %s [--answers FILE | --record-answers FILE] FILE-OR-DIRECTORY...\n", argv[0]);
        return 2;
    }
    Answers expected = compare_with.empty() ? Answers() : read_answers(compare_with);
    Answers seen;
    LLVMFuzzerInitialize(&argc, &argv);
    size_t done = 0, differing = 0;
    for (int i = first; i < argc; ++i) {
        std::vector<fs::path> files = inputs_of(argv[i]);
        if (files.empty()) {
            fprintf(stderr, "no inputs in %s\n", argv[i]);
            return 1;
        }
        for (const fs::path &file : files) {
            trv_fuzz::take_answers_digest();
            if (!replay(file))
                return 1;
            std::string name = file.filename().string();
            std::string digest = digest_text(trv_fuzz::take_answers_digest());
            seen[name] = digest;
            if (!compare_with.empty() && expected[name] != digest) {
                fprintf(stderr, "the answers to %s differ from those recorded (%s, recorded %s)\n", name.c_str(),
                        digest.c_str(), expected[name].empty() ? "none" : expected[name].c_str());
                ++differing;
            }
            ++done;
        }
    }
    if (!record_to.empty()) {
        std::ofstream out(record_to);
        for (const auto &[name, digest] : seen)
            out << name << " " << digest << "\n";
    }
    fprintf(stderr, "replayed %zu inputs\n", done);
    if (differing) {
        fprintf(stderr, "%zu inputs answered otherwise than recorded in %s\n", differing, compare_with.c_str());
        return 1;
    }
    return 0;
}
