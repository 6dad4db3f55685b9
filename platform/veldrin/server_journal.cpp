// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_journal.cpp: the write journal, a file beside the database that
 * takes each write before its reply.
 *
 * The file has a fixed size, set aside on the disk when it is opened, and
 * is mapped shared into the server: a record is copied into the mapping,
 * which puts it in the kernel's page cache, so that once the copy is done a
 * kill -9 of the server cannot lose it, and a write costs no system call.
 * Running out of disk space cannot happen later, as every block is there
 * from the start.
 *
 * The file starts with a header of 16 bytes: the magic "VELDRINJ", a u32
 * format version (1) and four zero bytes. A file without that header is not
 * taken over (only an empty journal of the first, headerless layout, all
 * zero at its start and of its fixed size, is); one of another version is
 * refused, so that a change of the record format is never misread as data.
 * Records follow the header. A record:
 *
 *   u32 length of the payload, u32 CRC-32C, u64 sequence number, payload
 *
 * all little-endian; the payload is a packed Request (SET or PRUNE) and the
 * checksum covers the length, the sequence number and the payload. The
 * records run from the start of the file; the header after the last one is
 * zeroed before a record is copied in, so the records end at a zero header,
 * or at a torn record left by a server killed inside the copy: it fails its
 * checksum, and it and anything after it are dropped, never read as a
 * write. A record from before the journal was last emptied can follow the
 * end only with a lower sequence number, which also ends the records.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "server.h"

namespace {

constexpr std::array<uint32_t, 256> server_journal_crc_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> JOURNAL_CRC_TABLE = server_journal_crc_table();

uint32_t server_journal_crc(uint32_t crc, const uint8_t *p, size_t n)
{
    crc = ~crc;
    while (n--)
        crc = JOURNAL_CRC_TABLE[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void server_journal_put(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t server_journal_get(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

uint32_t server_journal_checksum(const uint8_t *record, size_t payload)
{
    uint32_t crc = server_journal_crc(0, record, 4);
    return server_journal_crc(crc, record + 8, 8 + payload);
}

void server_journal_encode(std::string &out, const server_journal_op &op)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = op.prune ? VELDRIN__REQUEST__OP__PRUNE : VELDRIN__REQUEST__OP__SET;
    req.has_path = true;
    req.path = pb_bytes(op.path);
    if (!op.prune && !op.value.empty()) {
        req.has_value = true;
        req.value = pb_bytes(op.value);
    }
    size_t len = protobuf_c_message_get_packed_size(&req.base);
    size_t at = out.size();
    out.resize(at + JOURNAL_RECORD_HEADER_BYTES + len);
    auto *p = reinterpret_cast<uint8_t *>(out.data() + at);
    server_journal_put(p, len, 4);
    server_journal_put(p + 8, op.seq, 8);
    protobuf_c_message_pack(&req.base, p + JOURNAL_RECORD_HEADER_BYTES);
    server_journal_put(p + 4, server_journal_checksum(p, len), 4);
}

size_t server_journal_parse(std::string_view buf, std::vector<server_journal_op> &ops)
{
    size_t at = 0;
    while (buf.size() - at >= JOURNAL_RECORD_HEADER_BYTES) {
        auto *p = reinterpret_cast<const uint8_t *>(buf.data() + at);
        size_t len = size_t(server_journal_get(p, 4));
        if (len > REQUEST_MAX_BYTES || buf.size() - at - JOURNAL_RECORD_HEADER_BYTES < len)
            break;
        if (uint32_t(server_journal_get(p + 4, 4)) != server_journal_checksum(p, len))
            break;
        request_ptr req(veldrin__request__unpack(nullptr, len, p + JOURNAL_RECORD_HEADER_BYTES));
        if (!req || !req->has_path)
            break;
        server_journal_op op;
        op.seq = server_journal_get(p + 8, 8);
        int32_t kind = pb_request_op(*req);
        op.prune = kind == VELDRIN__REQUEST__OP__PRUNE;
        op.path = pb_view(req->path);
        if (req->has_value)
            op.value = pb_view(req->value);
        /* The checks of a live write: a record can only hold what a
         * client could have set. */
        bool valid = op.prune ? kind == VELDRIN__REQUEST__OP__PRUNE && !req->has_value &&
                                    path_node_valid(op.path)
                              : kind == VELDRIN__REQUEST__OP__SET && path_leaf_valid(op.path) &&
                                    op.value.size() <= VALUE_MAX_BYTES &&
                                    op.value.find('\0') == std::string::npos;
        if (!valid || (!ops.empty() && op.seq <= ops.back().seq))
            break;
        ops.push_back(std::move(op));
        at += JOURNAL_RECORD_HEADER_BYTES + len;
    }
    return at;
}

namespace {

constexpr char JOURNAL_MAGIC[8] = {'V', 'E', 'L', 'D', 'R', 'I', 'N', 'J'};
constexpr uint32_t JOURNAL_VERSION = 1;
/* The size of a journal of the headerless layout, which held no version. */
constexpr size_t JOURNAL_FILE_HEADERLESS = JOURNAL_FILE_BYTES - JOURNAL_FILE_HEADER_BYTES;

/* Decides whether the open file of st is a journal this server may take
 * over: 0, or -1 with err saying why not, the file untouched. */
int server_journal_check(server_journal &j, const struct stat &st, const std::string &path,
                         std::string &err)
{
    if (!S_ISREG(st.st_mode)) {
        err = path + " is not a regular file, so not a veldrind journal; it is left as it is";
        return -1;
    }
    if (st.st_size == 0)
        return 0; /* new */
    uint8_t head[JOURNAL_FILE_HEADER_BYTES] = {};
    ssize_t n = pread(j.fd.get(), head, sizeof head, 0);
    if (n < 0) {
        err = "read " + path + ": " + strerror(errno);
        return -1;
    }
    if (size_t(n) == sizeof head && !memcmp(head, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC)) {
        uint32_t version = uint32_t(server_journal_get(head + 8, 4));
        if (version != JOURNAL_VERSION) {
            err = "journal " + path + " has format version " + std::to_string(version) +
                  ", this veldrind reads version " + std::to_string(JOURNAL_VERSION) +
                  "; it is left as it is";
            return -1;
        }
        return 0;
    }
    bool zero = size_t(n) == sizeof head &&
                std::all_of(head, head + sizeof head, [](uint8_t b) { return b == 0; });
    if (zero && size_t(st.st_size) == JOURNAL_FILE_HEADERLESS)
        return 0; /* an empty journal of the headerless layout: taken over */
    err = path + " is not a veldrind journal (no journal header); it is left as it is";
    return -1;
}

} // namespace

int server_journal_open(server_journal &j, const std::string &path, std::string &err)
{
    j.fd = unique_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st;
    if (!j.fd || fstat(j.fd.get(), &st) < 0) {
        err = "open " + path + ": " + strerror(errno);
        server_journal_close(j);
        return -1;
    }
    if (server_journal_check(j, st, path, err)) {
        server_journal_close(j);
        return -1;
    }
    size_t cap = std::max(JOURNAL_FILE_BYTES, size_t(st.st_size));
    /* Every block now, so that a copy into the mapping never meets a full
     * disk (which would end the server with SIGBUS). */
    if (int e = posix_fallocate(j.fd.get(), 0, off_t(cap))) {
        err = "set aside " + std::to_string(cap) + " bytes for " + path + ": " + strerror(e);
        server_journal_close(j);
        return -1;
    }
    void *map = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_SHARED, j.fd.get(), 0);
    if (map == MAP_FAILED) {
        err = "map " + path + ": " + strerror(errno);
        server_journal_close(j);
        return -1;
    }
    j.map = static_cast<uint8_t *>(map);
    j.cap = cap;
    if (memcmp(j.map, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC)) {
        /* New, or empty and headerless: the first record's place is zero
         * before the header says that records may follow. */
        memset(j.map, 0, 2 * JOURNAL_FILE_HEADER_BYTES);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        memcpy(j.map, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
        server_journal_put(j.map + 8, JOURNAL_VERSION, 4);
    }
    j.size = JOURNAL_FILE_HEADER_BYTES;
    return 0;
}

int server_journal_read(server_journal &j, std::vector<server_journal_op> &ops, std::string &)
{
    std::string_view all(reinterpret_cast<const char *>(j.map), j.cap);
    all.remove_prefix(JOURNAL_FILE_HEADER_BYTES);
    size_t used = server_journal_parse(all, ops);
    j.size = JOURNAL_FILE_HEADER_BYTES + used;
    /* A clean end is a zero header (or the end of the file); anything else
     * is a record cut short or an older record after a torn one. */
    std::string_view rest = all.substr(used, JOURNAL_RECORD_HEADER_BYTES);
    if (rest.find_first_not_of('\0') != std::string_view::npos)
        server_log("read journal: the record at byte %zu is torn or damaged; it and what follows "
                   "are dropped",
                   size_t(j.size));
    return 0;
}

int server_journal_append(server_journal &j, const server_journal_op &op)
{
    j.record.clear();
    server_journal_encode(j.record, op);
    if (!j.map || j.cap - j.size < j.record.size() + JOURNAL_RECORD_HEADER_BYTES)
        return ENOSPC;
    /* The new end first: a server killed in the copy leaves a torn record
     * in front of a zero header, never a stale record that looks whole. */
    memset(j.map + j.size + j.record.size(), 0, JOURNAL_RECORD_HEADER_BYTES);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(j.map + j.size, j.record.data(), j.record.size());
    j.size += j.record.size();
    return 0;
}

int server_journal_clear(server_journal &j)
{
    if (!j.map)
        return EBADF;
    memset(j.map + JOURNAL_FILE_HEADER_BYTES, 0, JOURNAL_RECORD_HEADER_BYTES);
    j.size = JOURNAL_FILE_HEADER_BYTES;
    return 0;
}

void server_journal_close(server_journal &j)
{
    if (j.map)
        munmap(j.map, j.cap);
    j.map = nullptr;
    j.cap = 0;
    j.size = 0;
    j.fd.reset();
}
