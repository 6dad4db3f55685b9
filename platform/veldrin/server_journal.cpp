// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * server_journal.cpp: the write journal, a file beside the database that
 * takes each write before its reply.
 *
 * The promise it keeps with server_store.cpp: a record is acknowledged only
 * once server_journal_sync has put it on stable storage, and what a power
 * cut leaves of the file at any moment reads back as a journal holding at
 * least every record synced before it (a cut may add whole records that
 * were copied in but not yet acknowledged, never a damaged one).
 *
 * The file has a fixed size, set aside on the disk when it is created and
 * written once with zeros, so that a later flush writes the records alone,
 * with no change of the file's layout on the disk to commit besides.
 * Records are gathered in memory as they are appended and go in with one
 * pwrite per flush, as Redis gathers its append-only file's writes of an
 * event-loop turn: a pwrite per record cost each write a system call of
 * its own, about as long as receiving its request. The pwrite puts them in the
 * kernel's page cache (a kill -9 of the server cannot lose them from then
 * on), and one fdatasync makes every record written so far durable.
 * Running out of disk space cannot happen later, as every block is there
 * from the start. Records were once copied into a shared mapping of the
 * file: that saved no trip into the kernel (each flush write-protects the
 * pages again, so the next copy took a fault instead), and an I/O error
 * met by a copy (a page read back in from a failing disk) is SIGBUS, where
 * a write returns an error.
 *
 * The file starts with a header of 16 bytes: the magic "VELDRINJ", a u32
 * format version (1) and four zero bytes. It is written with a write of its
 * own and flushed before the first record goes in, so no record is ever on
 * the disk behind a header that is not. A file without that header is not
 * taken over, except a file of a size a server makes (this layout's, or the
 * first, headerless layout's) whose header holds only zeros or the part of
 * the header a cut let through, followed by an empty first record: a cut
 * before the header was flushed, or an empty journal of the headerless
 * layout. One of another version is refused, so that a change of the
 * record format is never misread as data. Records follow the header. A
 * record:
 *
 *   u32 length of the payload, u32 CRC-32C, u64 sequence number, payload
 *
 * all little-endian; the payload is a packed Request (SET or PRUNE, with
 * the time the server took it; a record of an older build has none, and an
 * older build skips the field, so the version stays) and the checksum covers the length, the sequence number and the payload. The
 * records run from the start of the file; each write of records ends with
 * a zero header behind them, so the records end at a zero header, or at a torn
 * record left by a server killed inside the write or by a cut that wrote
 * some of its pages: it fails its checksum, and it and anything after it
 * are dropped, never read as a write. A record from before the journal was
 * last emptied can follow the end (a write or a cut that stopped between
 * a record and the zeros behind it) only with a lower sequence number,
 * which also ends the records.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <libgen.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    req.has_time = op.time != 0;
    req.time = op.time;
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
        if (req->has_time && req->time > 0)
            op.time = req->time;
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
constexpr size_t JOURNAL_FILL_CHUNK = 1u << 20; /* bytes of zeros per write when filling */

/* The header this server writes. */
std::array<uint8_t, JOURNAL_FILE_HEADER_BYTES> server_journal_header()
{
    std::array<uint8_t, JOURNAL_FILE_HEADER_BYTES> h{};
    memcpy(h.data(), JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
    server_journal_put(h.data() + 8, JOURNAL_VERSION, 4);
    return h;
}

/* True when head, the file's first bytes, can only have been left by a
 * server before its first record: each header byte zero or the header's
 * own, the first record's header zero, and a size a server makes. */
bool server_journal_blank(const uint8_t *head, size_t n, off_t size)
{
    if (n < JOURNAL_FILE_HEADER_BYTES + JOURNAL_RECORD_HEADER_BYTES ||
        (size_t(size) != JOURNAL_FILE_BYTES && size_t(size) != JOURNAL_FILE_HEADERLESS))
        return false;
    auto own = server_journal_header();
    for (size_t i = 0; i < JOURNAL_FILE_HEADER_BYTES; i++)
        if (head[i] != 0 && head[i] != own[i])
            return false;
    return std::all_of(head + JOURNAL_FILE_HEADER_BYTES,
                       head + JOURNAL_FILE_HEADER_BYTES + JOURNAL_RECORD_HEADER_BYTES,
                       [](uint8_t b) { return b == 0; });
}

/* Decides whether the open file of st is a journal this server may take
 * over: 0, *blank telling whether it still needs its header, or a
 * negative errno value with err saying why not, the file untouched. */
int server_journal_check(server_journal &j, const struct stat &st, const std::string &path,
                         bool *blank, std::string &err)
{
    *blank = false;
    if (!S_ISREG(st.st_mode)) {
        err = path + " is not a regular file, so not a veldrind journal; it is left as it is";
        return -EINVAL;
    }
    if (st.st_size == 0) {
        *blank = true; /* new */
        return 0;
    }
    uint8_t head[JOURNAL_FILE_HEADER_BYTES + JOURNAL_RECORD_HEADER_BYTES] = {};
    ssize_t n = pread(j.fd.get(), head, sizeof head, 0);
    if (n < 0) {
        int e = -errno;
        err = "read " + path + ": " + strerror(errno);
        return e;
    }
    auto own = server_journal_header();
    if (size_t(n) >= own.size() && !memcmp(head, own.data(), own.size()))
        return 0;
    if (server_journal_blank(head, size_t(n), st.st_size)) {
        *blank = true;
        return 0;
    }
    if (size_t(n) >= JOURNAL_FILE_HEADER_BYTES &&
        !memcmp(head, JOURNAL_MAGIC, sizeof JOURNAL_MAGIC)) {
        uint32_t version = uint32_t(server_journal_get(head + 8, 4));
        err = "journal " + path + " has format version " + std::to_string(version) +
              ", this veldrind reads version " + std::to_string(JOURNAL_VERSION) +
              "; it is left as it is";
        return -EPROTO;
    }
    err = path + " is not a veldrind journal (no journal header); it is left as it is";
    return -EINVAL;
}

/* Writes bytes at off, whole. 0, or a negative errno value. */
int server_journal_pwrite(int fd, const void *bytes, size_t n, off_t off)
{
    auto *p = static_cast<const uint8_t *>(bytes);
    while (n) {
        ssize_t w = pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return -errno;
        p += w;
        n -= size_t(w);
        off += w;
    }
    return 0;
}

/* Makes a new file's name durable: the directory that holds it is
 * flushed. 0, or a negative errno value. */
int server_journal_sync_dir(const std::string &path)
{
    std::string copy = path;
    unique_fd dir(open(dirname(copy.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || fsync(dir.get()) < 0)
        return -errno;
    return 0;
}

/* Gives a new or blank journal its blocks, its zeros (a new one) and its
 * header, on stable storage before any record. 0, or a negative errno
 * value with err. */
int server_journal_prepare(server_journal &j, const std::string &path, size_t cap, bool fresh,
                           std::string &err)
{
    /* Every block now, so that a copy into the mapping never meets a full
     * disk (which would end the server with SIGBUS). One call sets the
     * size, so a cut leaves an empty file or an all-zero one of the full
     * size, both taken as an empty journal. */
    if (int e = posix_fallocate(j.fd.get(), 0, off_t(cap))) {
        err = "set aside " + std::to_string(cap) + " bytes for " + path + ": " + strerror(e);
        return -e;
    }
    const char *what = "write";
    int e = 0;
    if (fresh) {
        std::string zeros(JOURNAL_FILL_CHUNK, '\0');
        for (size_t at = 0; at < cap && !e; at += zeros.size())
            e = server_journal_pwrite(j.fd.get(), zeros.data(), std::min(zeros.size(), cap - at),
                                      off_t(at));
    }
    /* The header, and the first record's header zeroed behind it. */
    uint8_t head[JOURNAL_FILE_HEADER_BYTES + JOURNAL_RECORD_HEADER_BYTES] = {};
    auto own = server_journal_header();
    memcpy(head, own.data(), own.size());
    if (!e)
        e = server_journal_pwrite(j.fd.get(), head, sizeof head, 0);
    if (!e && fdatasync(j.fd.get()) < 0) {
        what = "flush";
        e = -errno;
    }
    if (!e && fresh && (e = server_journal_sync_dir(path)))
        what = "flush the directory of";
    if (e)
        err = std::string(what) + " " + path + ": " + strerror(-e);
    return e;
}

} // namespace

int server_journal_open(server_journal &j, const std::string &path, std::string &err)
{
    j.fd = unique_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    struct stat st;
    if (!j.fd || fstat(j.fd.get(), &st) < 0) {
        int e = -errno;
        err = "open " + path + ": " + strerror(errno);
        server_journal_close(j);
        return e;
    }
    bool blank = false;
    size_t cap = std::max(JOURNAL_FILE_BYTES, size_t(st.st_size));
    int e = server_journal_check(j, st, path, &blank, err);
    if (!e && blank)
        e = server_journal_prepare(j, path, cap, st.st_size == 0, err);
    if (e) {
        server_journal_close(j);
        return e;
    }
    j.cap = cap;
    j.size = JOURNAL_FILE_HEADER_BYTES;
    return 0;
}

int server_journal_read(server_journal &j, std::vector<server_journal_op> &ops, std::string &err)
{
    /* Mapped for the read alone: pages a mapping holds make each later
     * flush look for them in it. */
    void *map = mmap(nullptr, j.cap, PROT_READ, MAP_SHARED, j.fd.get(), 0);
    if (map == MAP_FAILED) {
        int e = -errno;
        err = std::string("map the journal: ") + strerror(errno);
        return e;
    }
    std::string_view all(static_cast<const char *>(map), j.cap);
    all.remove_prefix(JOURNAL_FILE_HEADER_BYTES);
    size_t used = server_journal_parse(all, ops);
    j.size = JOURNAL_FILE_HEADER_BYTES + used;
    /* A clean end is a zero header (or the end of the file); anything else
     * is a record cut short or an older record after a torn one. */
    std::string_view rest = all.substr(used, JOURNAL_RECORD_HEADER_BYTES);
    bool torn = rest.find_first_not_of('\0') != std::string_view::npos;
    munmap(map, j.cap);
    if (torn)
        server_log("read journal: the record at byte %zu is torn or damaged; it and what follows "
                   "are dropped",
                   size_t(j.size));
    return 0;
}

int server_journal_append(server_journal &j, const server_journal_op &op)
{
    size_t at = j.pending.size();
    server_journal_encode(j.pending, op);
    size_t len = j.pending.size() - at;
    if (!j.fd || j.cap - j.size < len + JOURNAL_RECORD_HEADER_BYTES) {
        j.pending.resize(at);
        return -ENOSPC;
    }
    j.size += len;
    return 0;
}

int server_journal_write(server_journal &j)
{
    if (j.pending.empty())
        return 0;
    if (!j.fd)
        return -EBADF;
    size_t len = j.pending.size();
    j.pending.append(JOURNAL_RECORD_HEADER_BYTES, '\0'); /* the new end */
    int e =
        server_journal_pwrite(j.fd.get(), j.pending.data(), j.pending.size(), off_t(j.size - len));
    if (e) {
        j.pending.resize(len);
        /* Every block is set aside: no room here is the file system
         * failing, not a full journal. */
        return e == -ENOSPC ? -EIO : e;
    }
    j.pending.clear();
    return 0;
}

int server_journal_sync(server_journal &j)
{
    if (!j.fd)
        return -EBADF;
    if (int e = server_journal_write(j))
        return e;
    if (fdatasync(j.fd.get()) < 0)
        return -errno;
    return 0;
}

int server_journal_clear(server_journal &j)
{
    if (!j.fd)
        return -EBADF;
    const uint8_t zeros[JOURNAL_RECORD_HEADER_BYTES] = {};
    if (int e = server_journal_pwrite(j.fd.get(), zeros, sizeof zeros, JOURNAL_FILE_HEADER_BYTES))
        return e;
    j.pending.clear();
    j.size = JOURNAL_FILE_HEADER_BYTES;
    return 0;
}

void server_journal_close(server_journal &j)
{
    (void)server_journal_write(j);
    j.pending.clear();
    j.cap = 0;
    j.size = 0;
    j.fd.reset();
}
