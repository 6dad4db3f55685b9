// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * veldrin_scale_bench.cpp: the store as it fills, at each of several sizes
 * (default 10^4, 10^5 and 10^6 leaves), each on a fresh database:
 *
 *   set, get  synchronous veldrin_set_string and veldrin_get_string on
 *             leaves spread over the whole tree, as a ratio to the round
 *             trips of a bare UNIX-socket echo measured in the same rounds
 *             (target: the ratio at the largest size no more than 10 %
 *             below the one at the smallest), and the server's processor
 *             time a call (all its threads: a set's share of the database
 *             work included), which load on the machine hardly changes;
 *   search    veldrin_search of a node with 10,000 children;
 *   memory    the server's resident memory per leaf (all of it, and its
 *             anonymous part, which leaves out the journal's shared map),
 *             beside Redis's (INFO memory used_memory, and its resident
 *             size) holding the same keys and values;
 *   files     the database, its write-ahead log and the journal on disk,
 *             once filled and written to;
 *   restart   kill -9 right after a burst of 10,000 sets, then the time
 *             until the restarted server answers a get of the burst's last
 *             leaf with its value (journal replay included), and the
 *             server's processor time until then, which load on the
 *             machine does not stretch as it does the wall time; beside Redis
 *             with an append-only file killed and restarted the same way,
 *             until it answers PING (target: under 2 s at 10^6).
 *
 * The tree: records "/bench/records/rNNNNNN/leafN" of ten leaves each
 * holding "valueNNNNNNNNN", plus the 10,000 children "/bench/search/cNNNNN"
 * ("v"); together the size's number of leaves.
 *
 * Run: BUILD/bench/veldrin/veldrin_scale_bench [--rounds N] [--restarts N]
 *          [--server VELDRIND] [SIZE...]
 * --server measures another build of veldrind (default: this tree's).
 * Redis is /usr/bin/redis-server (apt-get install redis-server); without it
 * the Redis columns show -1.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_echo.h"
#include "bench_redis.h"
#include "bench_stats.h"
#include "sandbox.h"
#include "veldrin.h"

namespace {

using scale_clock = std::chrono::steady_clock;

constexpr int SCALE_CALLS = 4000;       /* round trips per rate measurement */
constexpr int SCALE_CHILDREN = 10000;   /* children of the searched node */
constexpr int SCALE_BURST = 10000;      /* sets right before each kill -9 */
constexpr int SCALE_RECORD_LEAVES = 10; /* leaves per record */
constexpr std::chrono::seconds SCALE_RESTART_MAX(300);

/* The server measured: --server, else this tree's. */
std::string scale_server = VELDRIND_PATH;

/* The figures of one size. */
struct scale_result {
    long leaves = 0;
    double fill_s = 0;    /* filling the tree through the client */
    double set_ratio = 0; /* median of the rounds' set rate / echo rate */
    double get_ratio = 0;
    double set_rate = 0, get_rate = 0, echo_rate = 0; /* medians, a second */
    double set_cpu_us = 0, get_cpu_us = 0;            /* the server's processor time a call */
    double search_ms = 0;
    double rss_per_leaf = 0, anon_per_leaf = 0; /* bytes */
    double redis_used_per_leaf = -1, redis_rss_per_leaf = -1;
    double db_mib = 0, wal_mib = 0, journal_mib = 0, journal_disk_mib = 0;
    double restart_ms = 0, restart_first_ms = 0, redis_restart_ms = -1;
    double restart_cpu_ms = 0; /* the server's processor time until it answered */
    double aof_mib = -1;
};

/* Failures unwind to main, so that the holders of the servers end them. */
[[noreturn]] void scale_die(const std::string &what)
{
    throw std::runtime_error(what);
}

long scale_status_kb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

/* Processor time (user and system, all threads) the process has used. */
double scale_cpu_ms(pid_t pid)
{
    std::string stat = sandbox_read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')');
    if (at == std::string::npos)
        return -1;
    /* The fields after the command, from the state (field 3) on: utime
     * is field 14 and stime field 15. */
    std::istringstream fields(stat.substr(at + 2));
    std::vector<std::string> field(16);
    for (int i = 3; i <= 15 && fields >> field[size_t(i)]; ++i) {
    }
    const unsigned long long ticks = std::strtoull(field[14].c_str(), nullptr, 10) +
                                     std::strtoull(field[15].c_str(), nullptr, 10);
    return double(ticks) * 1000 / double(sysconf(_SC_CLK_TCK));
}

double scale_file_mib(const std::string &path, bool on_disk = false)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    return (on_disk ? double(st.st_blocks) * 512 : double(st.st_size)) / (1024.0 * 1024.0);
}

/* Record, leaf and value of leaf i of a tree of the given size: the
 * records' leaves first, then the search node's children. tag varies the
 * value at the same length, so that writes change leaves without growing
 * them. */
void scale_leaf(long i, long leaves, char (&record)[48], char (&leaf)[24], char (&value)[24],
                long tag)
{
    const long records = leaves - SCALE_CHILDREN;
    if (i < records) {
        snprintf(record, sizeof record, "/bench/records/r%06ld", i / SCALE_RECORD_LEAVES);
        snprintf(leaf, sizeof leaf, "leaf%ld", i % SCALE_RECORD_LEAVES);
        snprintf(value, sizeof value, "value%09ld", (i + tag) % 1000000000);
    } else {
        snprintf(record, sizeof record, "/bench/search");
        snprintf(leaf, sizeof leaf, "c%05ld", i - records);
        snprintf(value, sizeof value, tag == 0 ? "v" : "value%09ld", tag);
    }
}

/* A pseudo-random walk over [0, n): every call a different leaf, spread
 * over the whole tree, the same sequence in every run. */
long scale_next(long previous, long n)
{
    return long((uint64_t(previous) * 6364136223846793005ULL + 1442695040888963407ULL) >> 17) % n;
}

/* ---- the store ---- */

void scale_fill(long leaves)
{
    char record[48], leaf[24], value[24];
    for (long i = 0; i < leaves; ++i) {
        scale_leaf(i, leaves, record, leaf, value, 0);
        if (!veldrin_set_string(record, leaf, value))
            scale_die("set while filling failed");
    }
}

double scale_set_rate(long leaves, long &cursor, long tag)
{
    char record[48], leaf[24], value[24];
    auto start = scale_clock::now();
    for (int i = 0; i < SCALE_CALLS; ++i) {
        cursor = scale_next(cursor, leaves);
        scale_leaf(cursor, leaves, record, leaf, value, tag);
        if (!veldrin_set_string(record, leaf, value))
            scale_die("set failed");
    }
    return SCALE_CALLS / (bench_ms_since(start) / 1000);
}

double scale_get_rate(long leaves, long &cursor)
{
    char record[48], leaf[24], value[24];
    auto start = scale_clock::now();
    for (int i = 0; i < SCALE_CALLS; ++i) {
        cursor = scale_next(cursor, leaves);
        scale_leaf(cursor, leaves, record, leaf, value, 0);
        char *got = veldrin_get_string(record, leaf);
        if (got == nullptr)
            scale_die(std::string("get of ") + record + "/" + leaf + " failed");
        free(got);
    }
    return SCALE_CALLS / (bench_ms_since(start) / 1000);
}

double scale_search_ms()
{
    std::vector<double> ms;
    for (int r = 0; r < 11; ++r) {
        auto start = scale_clock::now();
        GList *list = veldrin_search("/bench/search/");
        ms.push_back(bench_ms_since(start));
        const unsigned found = g_list_length(list);
        g_list_free_full(list, free);
        if (found != SCALE_CHILDREN)
            scale_die("search found " + std::to_string(found) + " children");
    }
    return bench_median(ms);
}

/* Writes a burst over the records, kills the server with SIGKILL right
 * after the last acknowledged set, restarts it and returns the
 * milliseconds until a get of the last leaf answers with its value. */
double scale_store_restart(sandbox_process &server, const std::string &sock, const std::string &db,
                           long leaves, long &cursor, long tag, double &cpu_ms)
{
    char record[48], leaf[24], value[24];
    for (int i = 0; i < SCALE_BURST; ++i) {
        cursor = scale_next(cursor, leaves);
        scale_leaf(cursor, leaves, record, leaf, value, tag);
        if (!veldrin_set_string(record, leaf, value))
            scale_die("set before kill failed");
    }
    (void)sandbox_process_stop(server, SIGKILL);
    /* Not sandbox_store_start_at: its deadline of 10 s is what a large
     * tree may need, and this wants the time, not a failure. */
    auto start = scale_clock::now();
    server = sandbox_spawn({scale_server, "--socket", sock, "--db", db});
    if (!sandbox_wait_until([&] { return sandbox_socket_accepts(sock); }, SCALE_RESTART_MAX,
                            std::chrono::milliseconds(1)))
        scale_die("veldrind did not come back after kill -9");
    char *got = veldrin_get_string(record, leaf);
    const double ms = bench_ms_since(start);
    cpu_ms = scale_cpu_ms(server.pid);
    if (got == nullptr || strcmp(got, value) != 0)
        scale_die(std::string("after kill -9 ") + record + "/" + leaf + " is " +
                  (got ? got : "(none)") + ", not " + value);
    free(got);
    return ms;
}

/* ---- Redis, the baseline for memory and restart ---- */

void redis_write(int s, const std::string &out)
{
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(s, out.data() + done, out.size() - done);
        if (n <= 0)
            scale_die("write to redis failed");
        done += size_t(n);
    }
}

/* Reads until replies simple replies ("+OK\r\n", "-ERR ...\r\n") have come;
 * false when one of them is an error. */
bool redis_read_simple(int s, long replies)
{
    char buf[65536];
    bool ok = true;
    while (replies > 0) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            scale_die("read from redis failed");
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '-')
                ok = false;
            if (buf[i] == '\n')
                --replies;
        }
    }
    return ok;
}

void redis_append_set(std::string &out, std::string_view key, std::string_view value)
{
    char head[64];
    snprintf(head, sizeof head, "*3\r\n$3\r\nSET\r\n$%zu\r\n", key.size());
    out += head;
    out += key;
    snprintf(head, sizeof head, "\r\n$%zu\r\n", value.size());
    out += head;
    out += value;
    out += "\r\n";
}

/* The same keys and values as scale_fill, pipelined a thousand at a time. */
void redis_fill(int s, long leaves)
{
    std::string out;
    long pending = 0;
    char record[48], leaf[24], value[24];
    for (long i = 0; i < leaves; ++i) {
        scale_leaf(i, leaves, record, leaf, value, 0);
        redis_append_set(out, std::string(record) + "/" + leaf, value);
        if (++pending == 1000 || i + 1 == leaves) {
            redis_write(s, out);
            if (!redis_read_simple(s, pending))
                scale_die("redis refused a SET");
            out.clear();
            pending = 0;
        }
    }
}

/* A number from INFO memory ("used_memory"). */
long redis_info_memory(int s, const char *field)
{
    redis_write(s, "*2\r\n$4\r\nINFO\r\n$6\r\nmemory\r\n");
    std::string text;
    char buf[8192];
    size_t want = 0;
    while (want == 0 || text.size() < want) {
        ssize_t n = read(s, buf, sizeof buf);
        if (n <= 0)
            scale_die("read of INFO failed");
        text.append(buf, size_t(n));
        size_t eol = text.find("\r\n");
        if (want == 0 && text[0] == '$' && eol != std::string::npos)
            want = eol + 2 + size_t(std::strtol(text.c_str() + 1, nullptr, 10)) + 2;
    }
    const std::string key = std::string("\n") + field + ":";
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

/* Redis beside the store: memory per leaf for the same keys and values, and
 * the restart after kill -9 from its append-only file. */
void redis_measure(const std::string &redis, const std::string &dir, long leaves, int restarts,
                   scale_result &res)
{
    std::filesystem::create_directories(dir);
    sandbox_process server = bench_redis_start(redis, dir);
    int s = bench_redis_connect(dir + "/redis.sock");
    if (s < 0)
        scale_die("cannot connect to redis-server");
    const long used_before = redis_info_memory(s, "used_memory");
    const long rss_before = scale_status_kb(server.pid, "VmRSS");
    redis_fill(s, leaves);
    res.redis_used_per_leaf = double(redis_info_memory(s, "used_memory") - used_before) / leaves;
    res.redis_rss_per_leaf =
        double(scale_status_kb(server.pid, "VmRSS") - rss_before) * 1024 / leaves;
    close(s);

    std::vector<double> ms;
    for (int r = 0; r < restarts; ++r) {
        (void)sandbox_process_stop(server, SIGKILL);
        auto start = scale_clock::now();
        server = bench_redis_start(redis, dir);
        ms.push_back(bench_ms_since(start));
    }
    res.redis_restart_ms = bench_median(ms);
    double aof = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir))
        if (entry.is_regular_file() &&
            entry.path().string().find("appendonly") != std::string::npos)
            aof += double(entry.file_size());
    res.aof_mib = aof / (1024.0 * 1024.0);
    (void)sandbox_process_stop(server, SIGTERM);
    std::filesystem::remove_all(dir);
}

/* Every figure of one size, on a fresh database in dir. The server is on
 * sock at every size: the client's kept connection finds it gone and
 * connects again. */
scale_result scale_measure(const std::string &dir, const std::string &sock, long leaves, int rounds,
                           int restarts, const std::string &redis)
{
    scale_result res;
    res.leaves = leaves;
    const std::string db = dir + "/store.db", echo_sock = dir + "/echo.sock";
    pid_t echo = bench_echo_start(echo_sock, -1);
    sandbox_process server = sandbox_store_start_at(scale_server, sock, db);
    if (!veldrin_init(true))
        scale_die("cannot connect to veldrind");

    const long rss_before = scale_status_kb(server.pid, "VmRSS");
    const long anon_before = scale_status_kb(server.pid, "RssAnon");
    auto start = scale_clock::now();
    scale_fill(leaves);
    res.fill_s = bench_ms_since(start) / 1000;
    fprintf(stderr, "veldrin_scale_bench: %ld leaves written in %.1f s\n", leaves, res.fill_s);
    res.rss_per_leaf = double(scale_status_kb(server.pid, "VmRSS") - rss_before) * 1024 / leaves;
    res.anon_per_leaf =
        double(scale_status_kb(server.pid, "RssAnon") - anon_before) * 1024 / leaves;

    long cursor = 1;
    std::vector<double> echo_rates, set_rates, get_rates, set_ratios, get_ratios;
    std::vector<double> set_cpu, get_cpu;
    for (int r = 0; r < rounds; ++r) {
        echo_rates.push_back(bench_echo_rate(echo_sock, SCALE_CALLS));
        double cpu = scale_cpu_ms(server.pid);
        set_rates.push_back(scale_set_rate(leaves, cursor, r + 1));
        set_cpu.push_back((scale_cpu_ms(server.pid) - cpu) * 1000 / SCALE_CALLS);
        cpu = scale_cpu_ms(server.pid);
        get_rates.push_back(scale_get_rate(leaves, cursor));
        get_cpu.push_back((scale_cpu_ms(server.pid) - cpu) * 1000 / SCALE_CALLS);
        set_ratios.push_back(set_rates.back() / echo_rates.back());
        get_ratios.push_back(get_rates.back() / echo_rates.back());
    }
    res.echo_rate = bench_median(echo_rates);
    res.set_rate = bench_median(set_rates);
    res.get_rate = bench_median(get_rates);
    /* Over all rounds together: the clock ticks of /proc are coarse
     * beside one round's share of a call. */
    for (double v : set_cpu)
        res.set_cpu_us += v / rounds;
    for (double v : get_cpu)
        res.get_cpu_us += v / rounds;
    res.set_ratio = bench_median(set_ratios);
    res.get_ratio = bench_median(get_ratios);
    res.search_ms = scale_search_ms();

    /* The files of the running server, filled and written to. */
    res.db_mib = scale_file_mib(db);
    res.wal_mib = scale_file_mib(db + "-wal");
    res.journal_mib = scale_file_mib(db + ".log");
    res.journal_disk_mib = scale_file_mib(db + ".log", true);

    std::vector<double> restart_ms, restart_cpu;
    for (int r = 0; r < restarts; ++r) {
        fprintf(stderr, "veldrin_scale_bench: restart %d of %d\n", r + 1, restarts);
        double cpu = 0;
        restart_ms.push_back(
            scale_store_restart(server, sock, db, leaves, cursor, rounds + r + 1, cpu));
        restart_cpu.push_back(cpu);
    }
    res.restart_first_ms = restart_ms.empty() ? 0 : restart_ms.front();
    res.restart_ms = bench_median(restart_ms);
    res.restart_cpu_ms = bench_median(restart_cpu);

    (void)sandbox_process_stop(server, SIGTERM);
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
    if (!redis.empty()) {
        fprintf(stderr, "veldrin_scale_bench: redis-server with %ld keys\n", leaves);
        redis_measure(redis, dir + "/redis", leaves, restarts, res);
    }
    return res;
}

void scale_print(const std::vector<scale_result> &results, int rounds, int restarts)
{
    printf("veldrin_scale_bench: %s, %d rounds of %d calls per rate, %d restarts per size\n",
           scale_server.c_str(), rounds, SCALE_CALLS, restarts);
    printf("%9s %6s %7s %7s %6s %7s %7s %6s %7s %9s %7s %7s %7s %7s\n", "leaves", "fill s",
           "echo/s", "set/s", "set:e", "set us", "get/s", "get:e", "get us", "search ms", "B/leaf",
           "anon B", "redis B", "rds rss");
    for (const scale_result &r : results)
        printf("%9ld %6.1f %7.0f %7.0f %6.3f %7.1f %7.0f %6.3f %7.1f %9.2f %7.0f %7.0f %7.0f "
               "%7.0f\n",
               r.leaves, r.fill_s, r.echo_rate, r.set_rate, r.set_ratio, r.set_cpu_us, r.get_rate,
               r.get_ratio, r.get_cpu_us, r.search_ms, r.rss_per_leaf, r.anon_per_leaf,
               r.redis_used_per_leaf, r.redis_rss_per_leaf);
    printf("%9s %7s %7s %8s %9s %11s %10s %9s %9s %8s\n", "leaves", "db MiB", "wal MiB", "journal",
           "jrnl disk", "restart ms", "cpu ms", "first ms", "redis ms", "aof MiB");
    for (const scale_result &r : results)
        printf("%9ld %7.1f %7.1f %8.1f %9.1f %11.1f %10.1f %9.1f %9.1f %8.1f\n", r.leaves, r.db_mib,
               r.wal_mib, r.journal_mib, r.journal_disk_mib, r.restart_ms, r.restart_cpu_ms,
               r.restart_first_ms, r.redis_restart_ms, r.aof_mib);
    if (results.size() > 1) {
        const scale_result &a = results.front(), &b = results.back();
        printf("ratio to echo at %ld against %ld leaves: set %.3f, get %.3f (target >= 0.90); "
               "server processor time a call: set %.2fx, get %.2fx\n",
               b.leaves, a.leaves, b.set_ratio / a.set_ratio, b.get_ratio / a.get_ratio,
               b.set_cpu_us / a.set_cpu_us, b.get_cpu_us / a.get_cpu_us);
    }
    const scale_result &last = results.back();
    printf("restart after kill -9 at %ld leaves: median %.0f ms, %.0f ms of it on a processor "
           "(target < 2000)",
           last.leaves, last.restart_ms, last.restart_cpu_ms);
    if (last.redis_restart_ms >= 0)
        printf(", %.2fx redis-server's", last.restart_ms / last.redis_restart_ms);
    printf("\n");
}

std::string scale_find_redis()
{
    for (const char *candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"})
        if (access(candidate, X_OK) == 0)
            return candidate;
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = 7, restarts = 5;
    std::vector<long> sizes;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--rounds") && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (!strcmp(argv[i], "--server") && i + 1 < argc) {
            scale_server = argv[++i];
        } else if (!strcmp(argv[i], "--restarts") && i + 1 < argc) {
            restarts = std::max(1, atoi(argv[++i]));
        } else if (argv[i][0] != '-' && atol(argv[i]) >= SCALE_CHILDREN) {
            sizes.push_back(atol(argv[i]));
        } else {
            fprintf(stderr,
                    "usage: veldrin_scale_bench [--rounds N] [--restarts N] [--server VELDRIND] "
                    "[SIZE...]\n"
                    "  (sizes from %d; default 10000 100000 1000000)\n",
                    SCALE_CHILDREN);
            return 1;
        }
    }
    if (sizes.empty())
        sizes = {10000, 100000, 1000000};
    std::sort(sizes.begin(), sizes.end());

    const std::string redis = scale_find_redis();
    if (redis.empty())
        fprintf(stderr, "veldrin_scale_bench: no redis-server; its columns stay -1\n");
    char tmpl[] = "/tmp/veldrin-scale-XXXXXX";
    if (!mkdtemp(tmpl)) {
        fprintf(stderr, "veldrin_scale_bench: mkdtemp: %s\n", strerror(errno));
        return 1;
    }
    const std::string sock = std::string(tmpl) + "/veldrin.sock";
    setenv("VELDRIN_SOCKET", sock.c_str(), 1);
    std::vector<scale_result> results;
    try {
        for (long leaves : sizes) {
            const std::string dir = std::string(tmpl) + "/" + std::to_string(leaves);
            std::filesystem::create_directories(dir);
            results.push_back(scale_measure(dir, sock, leaves, rounds, restarts, redis));
            std::filesystem::remove_all(dir);
            fprintf(stderr, "veldrin_scale_bench: %ld leaves done\n", leaves);
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "veldrin_scale_bench: %s\n", e.what());
        std::filesystem::remove_all(tmpl);
        return 1;
    }
    std::filesystem::remove_all(tmpl);
    scale_print(results, rounds, restarts);
    return 0;
}
