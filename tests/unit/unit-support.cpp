/*
 * Gives the unit tests byte copies of buffers, the text a callback prints, and an allocator that
 * can fail on demand. The capture works on descriptor 1 itself, so it takes in output of the whole
 * process while the callback runs. The allocator keeps its counts in static members shared by all
 * tests, so a test calls reset before it relies on them.
 */
#include "unit-support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

namespace unit {

Bytes contents(const NibBuffer &buffer)
{
    return Bytes(buffer.data, buffer.data + buffer.length);
}

Bytes contents(const TrvRpcMessage *msg)
{
    return contents(msg->buffer);
}

std::string capture_stdout(const std::function<void()> &fn)
{
    // Text still buffered from before the call would otherwise land in the capture.
    fflush(stdout);
    FILE *sink = tmpfile();
    if (!sink)
        throw std::runtime_error("tmpfile failed");
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    fn();
    /* The log's own thread writes the lines out. */
    trv_rpc_log_sync(10000);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    // The duplicated descriptor shares its file offset with the sink, which the writes have left
    // at the end.
    rewind(sink);
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), sink)) > 0)
        out.append(chunk, n);
    fclose(sink);
    return out;
}

int TestAllocator::live = 0;
int TestAllocator::calls = 0;
int TestAllocator::fail_from = 0;
int TestAllocator::released_unwiped = 0;

void TestAllocator::reset(int fail_from_call)
{
    live = 0;
    calls = 0;
    fail_from = fail_from_call;
    released_unwiped = 0;
}

/* Counts a block that goes back with bytes still in it. */
static void check_wiped(void *block)
{
    size_t size = static_cast<size_t *>(block)[-2];
    const unsigned char *data = static_cast<const unsigned char *>(block);
    for (size_t i = 0; i < size; ++i)
        if (data[i] != 0 && data[i] != 0xAA) {
            ++TestAllocator::released_unwiped;
            return;
        }
}

/* Blocks carry their size in front, so that growth can mark its new part. */
void *TestAllocator::allocate(void *block, size_t size)
{
    if (size == 0) {
        if (block) {
            check_wiped(block);
            free(static_cast<size_t *>(block) - 2);
            --live;
        }
        return nullptr;
    }
    ++calls;
    // After reset(3), requests 1 and 2 succeed and the third and all later ones return null. A
    // failed resize leaves the old block and the live count as they were.
    if (fail_from && calls >= fail_from)
        return nullptr;
    size_t old = block ? static_cast<size_t *>(block)[-2] : 0;
    size_t *fresh = static_cast<size_t *>(malloc(size + 2 * sizeof(size_t)));
    if (!fresh)
        return nullptr;
    fresh[0] = size;
    unsigned char *data = reinterpret_cast<unsigned char *>(fresh + 2);
    memset(data, 0xAA, size);
    if (block) {
        memcpy(data, block, old < size ? old : size);
        check_wiped(block);
        free(static_cast<size_t *>(block) - 2);
    } else {
        ++live;
    }
    return data;
}

} // namespace unit
