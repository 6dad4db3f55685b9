// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_resync.cpp: changes the daemon may have missed while the store was
 * away.
 *
 * The store's client renews the daemon's watches after the store restarts,
 * but what was written before the renewal is never reported, and the client
 * tells nobody that it reconnected. So the daemon keeps what it last saw of
 * every watched leaf, and every RESYNC_PERIOD_S a thread reads the tree
 * (records and their five watched leaves). A leaf that reads differently
 * from what was last seen twice in a row, with no change of it reported
 * in between, was missed: its handler runs as if the change had been
 * reported. The second reading keeps a change whose report is merely on its
 * way from being acted on twice.
 *
 * What the first reading finds, right after the watches are in place, is
 * taken as seen without acting on it: the daemon acts on changes, not on
 * records that were there when it started.
 *
 * Rejected: reading on the loop (a store that does not answer would hold
 * every container's changes for a call's whole deadline); a pass only
 * after a reconnection (the client gives no sign of one).
 */
#include "containerd.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "container_name.h"
#include "veldrin.h"

// Registered, and unregistered, in this order.
const container_watch container_watches[5] = {
    {"/orvo-container/containers/*/name", container_name_change},
    {"/orvo-container/containers/*/bridge-group", container_bridge_change},
    {"/orvo-container/containers/*/area-link", container_link_change},
    {"/orvo-container/containers/*/simulator", container_link_change},
    {"/orvo-container/containers/*/state", container_state_change},
};

namespace {

constexpr guint RESYNC_PERIOD_S = 5;
constexpr const char *RESYNC_ROOT = "/orvo-container/containers/";

using leaf_values = std::map<std::string, std::optional<std::string>>;

struct resync_leaf {
    std::optional<std::string> seen;
    // Reports of this leaf so far: a reading taken before the latest one
    // says nothing about it.
    unsigned long reports = 0;
    // The reading of the previous pass that differed from seen, and the
    // report count it was taken at.
    std::optional<std::optional<std::string>> differs;
    unsigned long differs_at = 0;
};

std::map<std::string, resync_leaf> resync_leaves;
bool resync_baseline_taken = false;
bool resync_busy = false; // a reading is under way
std::thread resync_thread;
// Set at shutdown: a reading under way ends after the store call it is in.
std::atomic<bool> resync_stopping = false;

struct resync_snapshot {
    bool ok = false;
    leaf_values values;
    std::map<std::string, unsigned long> reports_at_start;
};

// Reads every record's watched leaves. Runs on the resync thread: only
// the store is touched.
bool resync_read(leaf_values &out)
{
    errno = 0;
    GList *records = veldrin_search(RESYNC_ROOT);
    if (records == nullptr && errno != 0)
        return false;
    bool ok = true;
    for (GList *l = records; l != nullptr; l = l->next) {
        const std::string record(static_cast<char *>(l->data));
        free(l->data);
        if (resync_stopping)
            ok = false;
        if (!ok)
            continue;
        const std::string_view base(record);
        const std::string prefix(base.substr(0, base.find_last_not_of('/') + 1));
        for (const container_watch &w : container_watches) {
            const std::string_view leaf =
                std::string_view(w.pattern).substr(std::string_view(w.pattern).rfind('/') + 1);
            const std::string leaf_name(leaf);
            errno = 0;
            char *value = veldrin_get_string(prefix.c_str(), leaf_name.c_str());
            if (value == nullptr && errno != ENOENT && errno != 0) {
                ok = false;
                break;
            }
            out[prefix + "/" + leaf_name] =
                value != nullptr ? std::optional<std::string>(value) : std::nullopt;
            free(value);
        }
    }
    g_list_free(records);
    return ok;
}

veldrin_watch_cb resync_handler(const std::string &path)
{
    for (const container_watch &w : container_watches) {
        const std::string_view pattern(w.pattern);
        const std::string_view leaf = pattern.substr(pattern.rfind('/'));
        if (path.size() > leaf.size() &&
            path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0)
            return w.handler;
    }
    return nullptr;
}

void resync_compare(resync_snapshot &r)
{
    // Every leaf seen before or read now; one absent from the reading is
    // absent from the store.
    std::set<std::string> paths;
    for (const auto &[path, leaf] : resync_leaves)
        paths.insert(path);
    for (const auto &[path, value] : r.values)
        paths.insert(path);

    // In the watch table's order within each record, so that a missed
    // creation comes before a missed start of the same container.
    std::vector<std::pair<std::string, std::optional<std::string>>> act;
    for (const container_watch &w : container_watches) {
        for (const std::string &path : paths) {
            if (resync_handler(path) != w.handler ||
                path.substr(path.rfind('/')) !=
                    std::string_view(w.pattern).substr(std::string_view(w.pattern).rfind('/')))
                continue;
            auto found = r.values.find(path);
            const std::optional<std::string> now =
                found != r.values.end() ? found->second : std::nullopt;
            resync_leaf &leaf = resync_leaves[path];
            const unsigned long at = r.reports_at_start.count(path) ? r.reports_at_start[path] : 0;
            if (!resync_baseline_taken) {
                if (leaf.reports == 0)
                    leaf.seen = now;
                continue;
            }
            if (leaf.reports != at || now == leaf.seen) {
                leaf.differs.reset();
                continue;
            }
            if (leaf.differs && *leaf.differs == now && leaf.differs_at == at) {
                leaf.differs.reset();
                act.emplace_back(path, now);
            } else {
                leaf.differs = now;
                leaf.differs_at = at;
            }
        }
    }
    resync_baseline_taken = true;
    for (const auto &[path, value] : act) {
        veldrin_watch_cb handler = resync_handler(path);
        handler(path.c_str(), value ? value->c_str() : nullptr);
    }
    // Leaves gone from the store and seen gone need no memory.
    std::erase_if(resync_leaves, [](const auto &p) { return !p.second.seen && !p.second.differs; });
}

gboolean resync_read_done(gpointer data)
{
    std::unique_ptr<resync_snapshot> r(static_cast<resync_snapshot *>(data));
    if (resync_thread.joinable())
        resync_thread.join();
    resync_busy = false;
    if (r->ok)
        resync_compare(*r);
    return G_SOURCE_REMOVE;
}

gboolean resync_tick(gpointer)
{
    if (resync_busy)
        return G_SOURCE_CONTINUE;
    auto r = std::make_unique<resync_snapshot>();
    for (const auto &[path, leaf] : resync_leaves)
        r->reports_at_start[path] = leaf.reports;
    resync_busy = true;
    resync_snapshot *raw = r.release();
    try {
        resync_thread = std::thread([raw] {
            raw->ok = resync_read(raw->values);
            g_idle_add(resync_read_done, raw);
        });
    } catch (...) {
        delete raw;
        resync_busy = false;
    }
    return G_SOURCE_CONTINUE;
}

} // namespace

void store_resync_note(const char *path, const char *value)
{
    if (path == nullptr)
        return;
    resync_leaf &leaf = resync_leaves[path];
    leaf.seen = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    ++leaf.reports;
    leaf.differs.reset();
}

void store_resync_start()
{
    resync_tick(nullptr);
    g_timeout_add_seconds(RESYNC_PERIOD_S, resync_tick, nullptr);
}

void store_resync_stop()
{
    // The reading may wait on a store that does not answer; the caller
    // bounds how long it waits for the daemon's end.
    resync_stopping = true;
    if (resync_thread.joinable())
        resync_thread.join();
}
