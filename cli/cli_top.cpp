// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * cli_top.cpp: top, the usage report of the running containers.
 *
 * The library's report sleeps out its interval, which would leave a view
 * deaf to keys and signals for that long. So top asks for reports with no
 * interval (one sample of every container, at once) and measures the rate
 * itself, from the processor time and the sample time of two reports one
 * interval apart. The interval is waited out in poll(), which also
 * watches the keys and, through a signalfd, the signals: a quit or a
 * re-sort is taken at once, and the terminal is always given back as it
 * was found. One thread.
 *
 * The in-place view needs a terminal that takes cursor movements (not
 * TERM=dumb); elsewhere a plain report is printed after every interval.
 * NO_COLOR turns off the highlighted header line.
 */
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <orvo_container.h>

#include "report_cpu.h"
#include "unique_fd.h"

namespace {

/* The widest bar when the output is not a full-screen view. */
constexpr int plain_bar_width = 20;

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

/* One sample of every active container: what the rate is computed from. */
struct usage_sample {
    uint64_t cpu_usage_ns;
    timespec sampled_at;
    int64_t memory_bytes;
    int64_t kmem_bytes;
};
using usage_samples = std::map<std::string, usage_sample>;

/* Samples every active container now; false when LXC cannot list them. */
bool samples_take(usage_samples *out)
{
    GHashTable *report = orvo_container_report_new(0);
    if (!report)
        return false;
    out->clear();
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, report);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const auto *s = static_cast<const orvo_container_stats *>(value);
        (*out)[static_cast<const char *>(key)] = {s->cpu_usage_ns, s->sampled_at, s->memory_bytes,
                                                  s->kmem_bytes};
    }
    orvo_container_report_free(report);
    return true;
}

/* The rows of the containers in both samples: processor use between the
 * two, in percent of all online processors, and memory at the later one.
 * A container that started in between has no earlier sample and waits for
 * the next report. */
std::vector<cli_usage_row> samples_rows(const usage_samples &before, const usage_samples &now,
                                        cli_sort sort)
{
    /* Taken as the library takes it, so that top and the library's report
     * agree on every host. */
    const auto ncpu = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<cli_usage_row> rows;
    for (const auto &[name, s] : now) {
        auto prev = before.find(name);
        if (prev == before.end())
            continue;
        const float percent = report_cpu_percent(prev->second.cpu_usage_ns, s.cpu_usage_ns,
                                                 prev->second.sampled_at, s.sampled_at, ncpu);
        rows.push_back({name, percent, s.cpu_usage_ns, s.memory_bytes, s.kmem_bytes});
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
        name_width = std::max(name_width, cli_format_width(cli_format_escape(r.name)));
    /* name, cpu%, two bars, memory, kernel memory, with their gaps */
    const int fixed = name_width + 2 + 6 + 2 + 2 + 2 + 10 + 2 + 2 + 2 + 10;
    /* Plain output is sized for the columns a table may take, never cut:
     * a line that is read later must be whole. */
    const int bar = on_screen ? std::clamp((screen.columns - fixed) / 2, 5, 40)
                              : std::clamp((cli_output_columns() - fixed) / 2, 5, plain_bar_width);
    const double memory_total = host_memory_bytes();
    size_t shown = rows.size();
    if (on_screen)
        shown = std::min(shown, static_cast<size_t>(std::max(screen.lines - 2, 0)));

    std::string out;
    auto add = [&](const char *line) {
        out += on_screen ? cli_format_cut(line, screen.columns) : std::string(line);
        out += on_screen ? "\x1b[K\n" : "\n";
    };
    char line[512];
    snprintf(line, sizeof line, "%zu running, sorted by %.*s, interval %.1f s%s", rows.size(),
             static_cast<int>(cli_format_sort_word(req.sort).size()),
             cli_format_sort_word(req.sort).data(), req.interval_ms / 1000.0,
             on_screen ? "   (c m n: sort, q: quit)" : "");
    add(line);
    snprintf(line, sizeof line, "%s  %6s  %-*s  %10s  %-*s  %10s",
             cli_format_pad("NAME", name_width).c_str(), "CPU%", bar + 2, "PROCESSOR", "MEMORY",
             bar + 2, "MEMORY USE", "KERNEL");
    add(line);
    for (size_t i = 0; i < shown; i++) {
        const cli_usage_row &r = rows[i];
        snprintf(line, sizeof line, "%s  %6.1f  %s  %10s  %s  %10s",
                 cli_format_pad(cli_format_escape(r.name), name_width).c_str(),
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
        cli_output_json_string(b, r.name);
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

/* Waits ms milliseconds in poll(); false when a signal that ends the
 * view came meanwhile (signals null: none is watched). */
bool interval_wait(int32_t ms, const cli_signal_holder *signals)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0)
            return true;
        pollfd p{signals ? signals->fd : -1, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready > 0 && cli_signal_take(*signals) != 0)
            return false;
    }
}

/* One report after another on a stream that is not a terminal, or a single
 * one with --once or --json. */
cli_status top_plain(const cli_request &req)
{
    /* Reports that follow each other end on ^C with status 0, as the
     * full-screen view does; a single report is not interrupted so. */
    std::optional<cli_signal_holder> signals;
    if (!req.once && !req.json)
        signals.emplace();
    usage_samples before, now;
    if (!samples_take(&before)) {
        report_failed();
        return cli_status::failed;
    }
    for (bool first = true;; first = false) {
        if (!interval_wait(req.interval_ms, signals ? &*signals : nullptr))
            return cli_status::ok;
        if (!samples_take(&now)) {
            report_failed();
            return cli_status::failed;
        }
        std::vector<cli_usage_row> rows = samples_rows(before, now, req.sort);
        before = std::move(now);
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

screen_size terminal_size()
{
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
        return {ws.ws_col, ws.ws_row};
    return {80, 24};
}

void frame_draw(const std::vector<cli_usage_row> &rows, const cli_request &req)
{
    std::string table = report_table(rows, req, terminal_size());
    std::string frame = "\x1b[H";
    if (cli_output_colour()) {
        /* The first line, the view's header, in reverse video. */
        const size_t end = table.find("\x1b[K");
        frame += "\x1b[7m" + table.substr(0, end) + "\x1b[0m" + table.substr(end);
    } else {
        frame += table;
    }
    frame += "\x1b[J";
    fputs(frame.c_str(), stdout);
    fflush(stdout);
}

/* How the full-screen view ended. */
enum class screen_end {
    quit,
    report_failed,
};

/* Runs the view until a quit. The poll() timeout is the time left until
 * the next report is due. */
screen_end screen_loop(cli_request req, const cli_signal_holder &signals, bool keys)
{
    using clock = std::chrono::steady_clock;
    std::vector<cli_usage_row> rows;
    usage_samples before, now;
    frame_draw(rows, req);
    if (!samples_take(&before))
        return screen_end::report_failed;
    clock::time_point due = clock::now() + std::chrono::milliseconds(req.interval_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
        pollfd fds[2] = {{signals.fd, POLLIN, 0}, {keys ? STDIN_FILENO : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno != EINTR)
            return screen_end::quit;
        if (ready == 0) {
            if (!samples_take(&now))
                return screen_end::report_failed;
            rows = samples_rows(before, now, req.sort);
            before = std::move(now);
            due += std::chrono::milliseconds(req.interval_ms);
            /* A slow terminal or a stopped process must not make the view
             * catch up with a burst of reports. */
            if (due < clock::now())
                due = clock::now() + std::chrono::milliseconds(req.interval_ms);
            frame_draw(rows, req);
            continue;
        }
        if (ready < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            const int sig = cli_signal_take(signals);
            if (sig != 0 && sig != SIGWINCH)
                return screen_end::quit;
            frame_draw(rows, req);
        }
        if (fds[1].revents & (POLLIN | POLLHUP)) {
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
    }
}

/* The view refreshed in place; ends on q, SIGINT, SIGTERM or SIGHUP. */
cli_status top_screen(const cli_request &req)
{
    cli_signal_holder signals(true);
    if (signals.fd < 0) {
        cli_output_error("cannot watch signals for the usage view: %s", g_strerror(errno));
        return cli_status::failed;
    }
    screen_end end;
    {
        term_holder term;
        end = screen_loop(req, signals, term.keys);
    }
    if (end == screen_end::report_failed) {
        report_failed();
        return cli_status::failed;
    }
    return cli_status::ok;
}

} // namespace

cli_status cli_top_run(const cli_request &req)
{
    if (req.once || req.json || !cli_output_fancy())
        return top_plain(req);
    return top_screen(req);
}
