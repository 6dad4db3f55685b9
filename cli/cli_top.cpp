// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_top.cpp: top, the usage report of the running containers.
 *
 * A report blocks for its whole measuring interval inside the library, so
 * on a terminal the reports are made on a worker thread while the main
 * thread waits in poll() for the report, a key or a signal: a quit or a
 * re-sort must not wait for the interval to run out. Signals are taken
 * through a signalfd, blocked before any thread starts, so that the
 * terminal is always given back as it was found.
 */
#include "cli.h"

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <orvo_container.h>

namespace {

/* Bar width when the output is not a terminal. */
constexpr int plain_bar_width = 20;

/* Owner of a descriptor. */
struct fd_holder {
    int fd = -1;
    fd_holder() = default;
    explicit fd_holder(int f) : fd(f) {}
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
    ~fd_holder()
    {
        if (fd >= 0)
            close(fd);
    }
};

/* Takes the terminal for the full-screen view and gives it back, whatever
 * way the view ends. */
struct term_holder {
    bool keys = false; /* standard input is in non-canonical mode */
    termios saved{};

    term_holder(const term_holder &) = delete;
    term_holder &operator=(const term_holder &) = delete;
    term_holder()
    {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios raw = saved;
            raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            keys = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
        }
        /* Alternate screen, cursor hidden. */
        fputs("\x1b[?1049h\x1b[?25l", stdout);
        fflush(stdout);
    }
    ~term_holder()
    {
        fputs("\x1b[?25h\x1b[?1049l", stdout);
        fflush(stdout);
        if (keys)
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    }
};

/* Blocks the signals that end or resize the view, for the life of the
 * holder, and hands them out through a signalfd. */
struct signal_holder {
    sigset_t blocked{};
    sigset_t old{};
    fd_holder fd;

    signal_holder(const signal_holder &) = delete;
    signal_holder &operator=(const signal_holder &) = delete;
    signal_holder()
    {
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        sigaddset(&blocked, SIGWINCH);
        pthread_sigmask(SIG_BLOCK, &blocked, &old);
        fd.fd = signalfd(-1, &blocked, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    ~signal_holder() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }
};

/* The thread that makes the reports, one at a time, when asked. It lives
 * as long as the view: LXC caches per-thread state that a thread per
 * report would leave behind at every refresh. Shared between the thread
 * and the view, so that a view that quits mid-report leaves the thread
 * something valid to finish into. */
struct report_worker {
    fd_holder ready{eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}; /* a report is done */
    std::mutex lock;
    std::condition_variable wanted_changed;
    bool wanted = false;          /* the view asks for the next report */
    GHashTable *report = nullptr; /* the finished report, until taken */
    bool failed = false;          /* the finished report could not be made */
    int32_t interval_ms = 0;
    ~report_worker() { orvo_container_report_free(report); }
};

std::vector<cli_usage_row> report_rows(GHashTable *report, cli_sort sort)
{
    std::vector<cli_usage_row> rows;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, report);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const auto *s = static_cast<const orvo_container_stats *>(value);
        rows.push_back({static_cast<const char *>(key), s->cpu_percent, s->cpu_usage_ns,
                        s->memory_bytes, s->kmem_bytes});
    }
    cli_format_sort_rows(rows, sort);
    return rows;
}

/* Total memory of the host, the full length of a memory bar. */
double host_memory_bytes()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0;
}

/* The size of the screen the view is drawn on. */
struct screen_size {
    int columns; /* 0: not a screen */
    int lines;
};

/* The report as a table. On a screen every line is cut to its width and
 * ended by "\x1b[K\n", so that a shorter frame wipes the longer one beneath
 * it, and rows that do not fit are left out: a wrapped or scrolled line
 * would throw the next frame out of place. */
std::string report_table(const std::vector<cli_usage_row> &rows, const cli_request &req,
                         screen_size screen)
{
    const bool on_screen = screen.columns > 0;
    int name_width = 4;
    for (const cli_usage_row &r : rows)
        name_width = std::max(name_width, static_cast<int>(r.name.size()));
    /* name, cpu%, two bars, memory, kernel memory, with their gaps */
    const int fixed = name_width + 2 + 6 + 2 + 2 + 2 + 10 + 2 + 2 + 2 + 10;
    int bar = plain_bar_width;
    if (on_screen)
        bar = std::clamp((screen.columns - fixed) / 2, 5, 40);
    const double memory_total = host_memory_bytes();
    size_t shown = rows.size();
    if (on_screen)
        shown = std::min(shown, static_cast<size_t>(std::max(screen.lines - 2, 0)));

    std::string out;
    auto add = [&](const char *line) {
        std::string_view text = line;
        if (on_screen && text.size() > static_cast<size_t>(screen.columns))
            text = text.substr(0, static_cast<size_t>(screen.columns));
        out += text;
        out += on_screen ? "\x1b[K\n" : "\n";
    };
    char line[512];
    snprintf(line, sizeof line, "%zu running, sorted by %.*s, interval %.1f s%s", rows.size(),
             static_cast<int>(cli_format_sort_word(req.sort).size()),
             cli_format_sort_word(req.sort).data(), req.interval_ms / 1000.0,
             on_screen ? "   (c m n: sort, q: quit)" : "");
    add(line);
    snprintf(line, sizeof line, "%-*s  %6s  %-*s  %10s  %-*s  %10s", name_width, "NAME", "CPU%",
             bar + 2, "PROCESSOR", "MEMORY", bar + 2, "MEMORY USE", "KERNEL");
    add(line);
    for (size_t i = 0; i < shown; i++) {
        const cli_usage_row &r = rows[i];
        snprintf(line, sizeof line, "%-*s  %6.1f  %s  %10s  %s  %10s", name_width, r.name.c_str(),
                 static_cast<double>(r.cpu_percent),
                 cli_format_bar(r.cpu_percent, 100.0, bar).c_str(),
                 cli_format_bytes(r.memory_bytes).c_str(),
                 cli_format_bar(static_cast<double>(r.memory_bytes), memory_total, bar).c_str(),
                 cli_format_bytes(r.kmem_bytes).c_str());
        add(line);
    }
    return out;
}

cli_status report_json(const std::vector<cli_usage_row> &rows, const cli_request &req)
{
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "interval_ms");
    json_builder_add_int_value(b, req.interval_ms);
    json_builder_set_member_name(b, "sort");
    json_builder_add_string_value(b, std::string(cli_format_sort_word(req.sort)).c_str());
    json_builder_set_member_name(b, "containers");
    json_builder_begin_array(b);
    for (const cli_usage_row &r : rows) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "name");
        json_builder_add_string_value(b, r.name.c_str());
        cli_output_json_usage(b, r.cpu_percent, r.cpu_usage_ns, r.memory_bytes, r.kmem_bytes);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
    bool ok = cli_output_json(b);
    g_object_unref(b);
    return ok ? cli_status::ok : cli_status::failed;
}

void report_failed()
{
    cli_output_error("cannot make the usage report: LXC cannot list the active containers");
}

/* One report after another on a stream that is not a terminal, or a single
 * one with --once or --json. */
cli_status top_plain(const cli_request &req)
{
    for (bool first = true;; first = false) {
        GHashTable *report = orvo_container_report_new(req.interval_ms);
        if (!report) {
            report_failed();
            return cli_status::failed;
        }
        std::vector<cli_usage_row> rows = report_rows(report, req.sort);
        orvo_container_report_free(report);
        if (req.json)
            return report_json(rows, req);
        std::string text = report_table(rows, req, screen_size{0, 0});
        if ((!first && fputc('\n', stdout) == EOF) || fputs(text.c_str(), stdout) == EOF ||
            fflush(stdout) != 0) {
            cli_output_error("cannot write the usage report: %s", g_strerror(errno));
            return cli_status::failed;
        }
        if (req.once)
            return cli_status::ok;
    }
}

/* Starts the worker; null when no thread can be had. */
std::shared_ptr<report_worker> worker_start(int32_t interval_ms)
{
    auto w = std::make_shared<report_worker>();
    if (w->ready.fd < 0)
        return nullptr;
    w->interval_ms = interval_ms;
    try {
        std::thread([w] {
            for (;;) {
                {
                    std::unique_lock<std::mutex> held(w->lock);
                    w->wanted_changed.wait(held, [&] { return w->wanted; });
                    w->wanted = false;
                }
                GHashTable *report = orvo_container_report_new(w->interval_ms);
                {
                    std::lock_guard<std::mutex> held(w->lock);
                    orvo_container_report_free(w->report);
                    w->report = report;
                    w->failed = report == nullptr;
                }
                uint64_t one = 1;
                if (write(w->ready.fd, &one, sizeof one) < 0) {
                    /* an eventfd counter cannot overflow from one write */
                }
            }
        }).detach();
    } catch (const std::system_error &) {
        return nullptr;
    }
    return w;
}

void worker_ask(report_worker &w)
{
    {
        std::lock_guard<std::mutex> held(w.lock);
        w.wanted = true;
    }
    w.wanted_changed.notify_one();
}

/* Takes the finished report's rows; false when it could not be made. */
bool worker_take(report_worker &w, cli_sort sort, std::vector<cli_usage_row> *rows)
{
    uint64_t count;
    if (read(w.ready.fd, &count, sizeof count) < 0) {
        /* nothing more to clear */
    }
    std::lock_guard<std::mutex> held(w.lock);
    if (w.failed)
        return false;
    *rows = report_rows(w.report, sort);
    orvo_container_report_free(w.report);
    w.report = nullptr;
    return true;
}

screen_size terminal_size()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        return {ws.ws_col, ws.ws_row};
    return {80, 24};
}

void frame_draw(const std::vector<cli_usage_row> &rows, const cli_request &req)
{
    std::string frame = "\x1b[H";
    frame += report_table(rows, req, terminal_size());
    frame += "\x1b[J";
    fputs(frame.c_str(), stdout);
    fflush(stdout);
}

/* How the full-screen view ended. */
enum class screen_end {
    quit,
    report_failed,
    thread_failed
};

/* Runs the view until a quit; *pending is left set when a report is still
 * being made on a worker thread. */
screen_end screen_loop(cli_request req, int signal_fd, bool keys, bool *pending)
{
    std::vector<cli_usage_row> rows;
    frame_draw(rows, req);
    std::shared_ptr<report_worker> worker = worker_start(req.interval_ms);
    if (!worker)
        return screen_end::thread_failed;
    worker_ask(*worker);
    *pending = true;
    for (;;) {
        pollfd fds[3] = {{worker->ready.fd, POLLIN, 0},
                         {signal_fd, POLLIN, 0},
                         {keys ? STDIN_FILENO : -1, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return screen_end::quit;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo si;
            while (read(signal_fd, &si, sizeof si) == sizeof si)
                if (si.ssi_signo != SIGWINCH)
                    return screen_end::quit;
            frame_draw(rows, req);
        }
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char key = 0;
            if (read(STDIN_FILENO, &key, 1) != 1 || key == 'q' || key == 'Q')
                return screen_end::quit;
            if (key == 'c')
                req.sort = cli_sort::cpu;
            else if (key == 'm')
                req.sort = cli_sort::memory;
            else if (key == 'n')
                req.sort = cli_sort::name;
            cli_format_sort_rows(rows, req.sort);
            frame_draw(rows, req);
        }
        if (fds[0].revents & POLLIN) {
            *pending = false;
            if (!worker_take(*worker, req.sort, &rows))
                return screen_end::report_failed;
            frame_draw(rows, req);
            worker_ask(*worker);
            *pending = true;
        }
    }
}

/* The view refreshed in place; ends on q, SIGINT, SIGTERM or SIGHUP. */
cli_status top_screen(const cli_request &req)
{
    signal_holder signals;
    if (signals.fd.fd < 0) {
        cli_output_error("cannot watch signals for the usage view: %s", g_strerror(errno));
        return cli_status::failed;
    }
    bool pending = false;
    screen_end end;
    {
        term_holder term;
        end = screen_loop(req, signals.fd.fd, term.keys, &pending);
    }
    cli_status status = cli_status::ok;
    if (end == screen_end::report_failed) {
        report_failed();
        status = cli_status::failed;
    } else if (end == screen_end::thread_failed) {
        cli_output_error("cannot make the usage report: no thread to make it on");
        status = cli_status::failed;
    }
    if (pending) {
        /* A worker is still inside the library, sleeping out its interval;
         * running exit handlers under it would gain nothing and risk a
         * crash, so end here with everything written. */
        fflush(stdout);
        fflush(stderr);
        _exit(static_cast<int>(status));
    }
    return status;
}

} // namespace

cli_status cli_top_run(const cli_request &req)
{
    if (req.once || req.json || !isatty(STDOUT_FILENO))
        return top_plain(req);
    return top_screen(req);
}
