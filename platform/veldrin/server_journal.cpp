/*
 * server_journal.cpp: the write journal, an append-only file beside the
 * database that takes each write before its reply.
 *
 * One record per write, appended with one write() call, so that once the
 * call returns the record is in the kernel and a kill -9 of the server
 * cannot lose it. A record:
 *
 *   u32 length of the payload, u32 CRC-32C, u64 sequence number, payload
 *
 * all little-endian; the payload is a packed Request (SET or PRUNE) and the
 * checksum covers the length, the sequence number and the payload. A server
 * killed inside a write leaves a torn record at the end: it fails its
 * checksum or ends early, and it and anything after it are dropped, never
 * read as a write. A write that failed half-way is cut off again at once,
 * so a later record never sits behind a torn one.
 */
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>

#include "veldrin_internal.h"

namespace {

constexpr size_t kRecordHeader = 16;

constexpr std::array<uint32_t, 256> journal_crc_table()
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
constexpr std::array<uint32_t, 256> kCrcTable = journal_crc_table();

uint32_t journal_crc(uint32_t crc, const uint8_t *p, size_t n)
{
    crc = ~crc;
    while (n--)
        crc = kCrcTable[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

void journal_put(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = uint8_t(v >> (8 * i));
}

uint64_t journal_get(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(p[i]) << (8 * i);
    return v;
}

/* The checksum of a record whose header and payload are at p. */
uint32_t journal_record_crc(const uint8_t *p, size_t payload)
{
    uint32_t crc = journal_crc(0, p, 4);
    return journal_crc(crc, p + 8, 8 + payload);
}

ProtobufCBinaryData journal_bytes(std::string_view s)
{
    return ProtobufCBinaryData{s.size(), reinterpret_cast<uint8_t *>(const_cast<char *>(s.data()))};
}

} // namespace

void journal_encode(std::string &out, const JournalOp &op)
{
    Veldrin__Request req = VELDRIN__REQUEST__INIT;
    req.op = op.prune ? VELDRIN__REQUEST__OP__PRUNE : VELDRIN__REQUEST__OP__SET;
    req.has_path = true;
    req.path = journal_bytes(op.path);
    if (!op.prune && !op.value.empty()) {
        req.has_value = true;
        req.value = journal_bytes(op.value);
    }
    size_t len = protobuf_c_message_get_packed_size(&req.base);
    size_t at = out.size();
    out.resize(at + kRecordHeader + len);
    auto *p = reinterpret_cast<uint8_t *>(out.data() + at);
    journal_put(p, len, 4);
    journal_put(p + 8, op.seq, 8);
    protobuf_c_message_pack(&req.base, p + kRecordHeader);
    journal_put(p + 4, journal_record_crc(p, len), 4);
}

size_t journal_parse(std::string_view buf, std::vector<JournalOp> &ops)
{
    size_t at = 0;
    while (buf.size() - at >= kRecordHeader) {
        auto *p = reinterpret_cast<const uint8_t *>(buf.data() + at);
        size_t len = size_t(journal_get(p, 4));
        if (len > kRequestMax || buf.size() - at - kRecordHeader < len)
            break;
        if (uint32_t(journal_get(p + 4, 4)) != journal_record_crc(p, len))
            break;
        RequestPtr req(veldrin__request__unpack(nullptr, len, p + kRecordHeader));
        if (!req || !req->has_path)
            break;
        JournalOp op;
        op.seq = journal_get(p + 8, 8);
        op.prune = req->op == VELDRIN__REQUEST__OP__PRUNE;
        op.path.assign(reinterpret_cast<const char *>(req->path.data), req->path.len);
        if (req->has_value)
            op.value.assign(reinterpret_cast<const char *>(req->value.data), req->value.len);
        bool valid = op.prune ? path_node_valid(op.path)
                              : req->op == VELDRIN__REQUEST__OP__SET && path_leaf_valid(op.path) &&
                                    op.value.size() <= kValueMax;
        if (!valid || (!ops.empty() && op.seq <= ops.back().seq))
            break;
        ops.push_back(std::move(op));
        at += kRecordHeader + len;
    }
    return at;
}

int journal_open(Journal &j, const std::string &path, std::string &err)
{
    j.fd = Fd(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st;
    if (!j.fd || fstat(j.fd.get(), &st) < 0) {
        err = "open " + path + ": " + strerror(errno);
        j.fd.reset();
        return -1;
    }
    j.size = uint64_t(st.st_size);
    return 0;
}

int journal_read(Journal &j, std::vector<JournalOp> &ops, std::string &err)
{
    std::string buf(j.size, '\0');
    size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = pread(j.fd.get(), buf.data() + got, buf.size() - got, off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = std::string("read journal: ") + strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    buf.resize(got);
    size_t used = journal_parse(buf, ops);
    if (used != buf.size())
        server_log("read journal: %zu bytes at its end are not a whole record and are dropped",
                   buf.size() - used);
    return 0;
}

int journal_append(Journal &j, const JournalOp &op)
{
    if (j.broken)
        return EIO;
    j.record.clear();
    journal_encode(j.record, op);
    ssize_t n;
    do
        n = write(j.fd.get(), j.record.data(), j.record.size());
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(j.record.size())) {
        j.size += uint64_t(n);
        return 0;
    }
    int err = n < 0 ? errno : ENOSPC;
    /* A piece of a record must not stay in front of the next one. */
    if (n > 0 && ftruncate(j.fd.get(), off_t(j.size)) < 0) {
        server_log("cut off a partial journal record: %s; writes are refused from now on", strerror(errno));
        j.broken = true;
    }
    return err;
}

int journal_clear(Journal &j)
{
    if (ftruncate(j.fd.get(), 0) < 0)
        return errno;
    j.size = 0;
    return 0;
}
