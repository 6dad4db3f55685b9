// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * container_result_fuzz.cpp: what a work program tells on its pipe,
 * whatever the pipe held, is decoded without fault or refused: a result
 * alone, and the stream of frames however the reads split it. What
 * decodes encodes back to the same bytes (nothing of it was skipped or
 * guessed), and the split never changes what is told.
 */
#include "containerd.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool container_message_same(const container_message &a, const container_message &b)
{
    return a.trace == b.trace && a.priority_or_line == b.priority_or_line &&
           a.routine == b.routine && a.text == b.text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    container_result r;
    if (container_result_decode(bytes, &r) && container_result_encode(r) != bytes)
        abort();

    // The first byte picks how the reads split the rest.
    if (bytes.empty())
        return 0;
    const size_t step = static_cast<uint8_t>(bytes[0]) % 61 + 1;
    const std::string_view stream = bytes.substr(1);
    container_stream whole, split;
    std::vector<container_message> told_whole, told_split;
    (void)container_stream_take(&whole, stream, &told_whole);
    for (size_t at = 0; at < stream.size(); at += step)
        (void)container_stream_take(&split, stream.substr(at, step), &told_split);
    container_result a, b;
    const bool got_whole = container_stream_result(whole, &a);
    const bool got_split = container_stream_result(split, &b);
    if (got_whole != got_split || told_whole.size() != told_split.size())
        abort();
    for (size_t i = 0; i < told_whole.size(); ++i)
        if (!container_message_same(told_whole[i], told_split[i]))
            abort();
    if (!got_whole)
        return 0;
    // Messages before the result, then the result with its own.
    if (told_whole.size() < a.messages.size())
        abort();
    std::string again;
    for (size_t i = 0; i < told_whole.size() - a.messages.size(); ++i)
        again += container_message_encode(told_whole[i]);
    if (again + container_result_encode(a) != stream)
        abort();
    return 0;
}
