// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * journal_fuzz.cpp: the journal reader. The input is cut into records, each
 * given a valid checksum (a random one would stop the reader at the first
 * record), so the fuzzer reaches the decoding of the payload and the checks
 * every record read at start must pass.
 *
 * Input: records of [u8 sequence step][u16 payload length][payload], the
 * length taken modulo what is left.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string buf;
    uint64_t seq = 0;
    size_t at = 0;
    while (size - at >= 3) {
        seq += data[at];
        size_t len = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        len = std::min(len, size - at);
        size_t start = buf.size();
        buf.resize(start + JOURNAL_RECORD_HEADER_BYTES + len);
        auto *p = reinterpret_cast<uint8_t *>(buf.data() + start);
        for (int i = 0; i < 4; i++)
            p[i] = uint8_t(len >> (8 * i));
        for (int i = 0; i < 8; i++)
            p[8 + i] = uint8_t(seq >> (8 * i));
        std::copy(data + at, data + at + len, p + JOURNAL_RECORD_HEADER_BYTES);
        uint32_t crc = server_journal_checksum(p, len);
        for (int i = 0; i < 4; i++)
            p[4 + i] = uint8_t(crc >> (8 * i));
        at += len;
    }
    std::vector<server_journal_op> ops;
    size_t used = server_journal_parse(buf, ops);
    if (used > buf.size())
        abort();
    /* What the reader hands on is what a live write could have made. */
    for (size_t i = 0; i < ops.size(); i++) {
        const server_journal_op &op = ops[i];
        if (i > 0 && op.seq <= ops[i - 1].seq)
            abort();
        if (op.time < 0)
            abort(); /* a record's time is the server's, after the epoch, or none */
        if (op.prune ? !path_node_valid(op.path) || !op.value.empty()
                     : !path_leaf_valid(op.path) || op.value.size() > VALUE_MAX_BYTES ||
                           op.value.find('\0') != std::string::npos)
            abort();
    }
    /* And it reads the same records again from what it took. */
    std::vector<server_journal_op> again;
    if (server_journal_parse(std::string_view(buf).substr(0, used), again) != used ||
        again.size() != ops.size())
        abort();
    /* What the writer makes of them reads back as they were, times too. */
    std::string written;
    for (const server_journal_op &op : ops)
        server_journal_encode(written, op);
    std::vector<server_journal_op> back;
    if (server_journal_parse(written, back) != written.size() || back.size() != ops.size())
        abort();
    for (size_t i = 0; i < ops.size(); i++)
        if (back[i].seq != ops[i].seq || back[i].prune != ops[i].prune ||
            back[i].path != ops[i].path || back[i].value != ops[i].value ||
            back[i].time != ops[i].time)
            abort();
    return 0;
}
