// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * store_watch.cpp: the watch table, and every change acted on once.
 *
 * Each watch is registered to resume after the last change of it the
 * daemon acted on (store_position.cpp), so the store's client hands over
 * exactly the changes that came after: across a restart of the store (the
 * client resumes inside itself) and across a restart of the daemon (the
 * positions are kept in its runtime directory). The position moves, and is
 * kept, before the handler runs: a change whose handler ends the daemon is
 * not handed to the next one again.
 *
 * When the store no longer holds the changes after a watch's position (it
 * keeps a bounded window of them), the watch is reset: the daemon reads
 * every record and reconciles each container with it for the leaves of the
 * watches that were reset, as the command's apply does: the name leaf
 * creates what LXC lacks, the state leaf starts or stops, a network leaf
 * runs the management script (which reads the record itself). A container
 * without a record is left alone: only the removal of its name leaf asks
 * for its removal, and that can no longer be told from a container made by
 * hand. While the reading is under way, every change that comes is held
 * and then taken in order; a held change of a reset watch that the reading
 * already saw (written before it began) is not acted on again.
 *
 * Rejected: reading the tree every few seconds and acting on what differs
 * (5N+1 store calls a round for an event that comes with a store restart,
 * and a change could be acted on twice or never); reading on the loop.
 */
#include "containerd.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <syslog.h>

namespace {

// The changes of the watch with index i, delivered to the loop.
template <veldrin_watch_cb handler>
bool store_watch_deliver(const char *path, const char *value, uint64_t revision);

} // namespace

// Registered, and unregistered, in this order.
const container_watch container_watches[5] = {
    {"/orvo-container/containers/*/name", container_name_change,
     store_watch_deliver<container_name_change>},
    {"/orvo-container/containers/*/bridge-group", container_bridge_change,
     store_watch_deliver<container_bridge_change>},
    {"/orvo-container/containers/*/area-link", container_link_change,
     store_watch_deliver<container_link_change>},
    {"/orvo-container/containers/*/simulator", container_link_change,
     store_watch_deliver<container_link_change>},
    {"/orvo-container/containers/*/state", container_state_change,
     store_watch_deliver<container_state_change>},
};

namespace {

constexpr const char *STORE_ROOT = "/orvo-container/containers/";
constexpr size_t WATCH_NAME = 0, WATCH_BRIDGE = 1, WATCH_AREA_LINK = 2, WATCH_SIMULATOR = 3,
                 WATCH_STATE = 4;

// How far each watch was acted on, and how many changes of that revision
// a resume hands over again and are dropped.
store_position store_positions[5];
uint64_t store_skip[5];

// Watches reset, and the store's revision at each one's reset.
bool store_reset[5];
uint64_t store_reset_at[5];
unsigned store_reset_generation = 0; // a reading older than the latest reset is read again
bool store_reading = false;          // a reading of the records is under way

struct store_held_change {
    size_t watch;
    std::string path;
    std::optional<std::string> value;
    uint64_t revision;
};
std::deque<store_held_change> store_held;

// What a reading found: each record's container name and its five leaves.
struct store_snapshot {
    unsigned generation = 0;
    bool ok = false;
    uint64_t before = 0; // the store's revision before the reading began
    std::vector<std::pair<std::string, std::optional<std::string>[5]>> records;
};

// The leaf name of watch i ("name", "state", ...).
std::string_view store_watch_leaf(size_t i)
{
    const std::string_view pattern(container_watches[i].pattern);
    return pattern.substr(pattern.rfind('/') + 1);
}

// The watch a delivered path belongs to, among those of handler.
int store_watch_index(const char *path, veldrin_watch_cb handler)
{
    const std::string_view p(path);
    for (size_t i = 0; i < 5; ++i) {
        if (container_watches[i].handler != handler)
            continue;
        const std::string_view leaf = store_watch_leaf(i);
        if (p.size() > leaf.size() && p.substr(p.size() - leaf.size()) == leaf &&
            p[p.size() - leaf.size() - 1] == '/')
            return static_cast<int>(i);
    }
    return -1;
}

bool store_reset_pending()
{
    for (const bool r : store_reset)
        if (r)
            return true;
    return false;
}

void store_positions_keep()
{
    const int err = store_position_write(store_positions);
    if (err != 0)
        syslog(LOG_ERR, "Failed to write %s/%s: %s", container_report_dir, STORE_POSITION_FILE,
               g_strerror(-err));
}

void store_position_advance(size_t i, uint64_t revision)
{
    store_position &p = store_positions[i];
    if (revision == p.revision) {
        ++p.parts;
    } else {
        p.revision = revision;
        p.parts = 1;
    }
}

void store_watch_act(size_t i, const char *path, const char *value, uint64_t revision)
{
    store_position_advance(i, revision);
    // A watch that has had no change since a start before the store's
    // first write stands at 0, from which no resume can be asked ("after
    // 0" means "from now on"). A change of another watch at revision r
    // comes after every change before r of them all (one stream, in the
    // order written), so they stand just before r.
    for (store_position &other : store_positions)
        if (other.revision == 0 && revision > 1)
            other = {revision - 1, 0};
    store_positions_keep();
    container_watches[i].handler(path, value);
}

template <veldrin_watch_cb handler>
bool store_watch_deliver(const char *path, const char *value, uint64_t revision)
{
    const int found = store_watch_index(path, handler);
    if (found < 0)
        return true; // no leaf of ours; the patterns make sure it never comes
    const size_t i = static_cast<size_t>(found);
    if (store_skip[i] > 0) {
        if (revision == store_positions[i].revision) {
            --store_skip[i];
            return true;
        }
        store_skip[i] = 0;
    }
    if (store_reset_pending()) {
        store_held.push_back({i, path,
                              value != nullptr ? std::optional<std::string>(value) : std::nullopt,
                              revision});
        return true;
    }
    store_watch_act(i, path, value, revision);
    return true;
}

// On the store worker.
bool store_snapshot_take(store_snapshot &s)
{
    errno = 0;
    s.before = veldrin_revision();
    if (s.before == 0 && errno != 0)
        return false;
    errno = 0;
    GList *records = veldrin_search(STORE_ROOT);
    if (records == nullptr && errno != 0)
        return false;
    bool ok = true;
    for (GList *l = records; l != nullptr; l = l->next) {
        const std::string record(static_cast<char *>(l->data));
        free(l->data);
        const glib_str_ptr name(container_name_from_path(record.c_str()));
        if (!ok || !name)
            continue;
        auto &[rec_name, leaves] = s.records.emplace_back();
        rec_name = name.get();
        for (size_t i = 0; i < 5 && ok; ++i) {
            const std::string leaf(store_watch_leaf(i));
            errno = 0;
            char *value = veldrin_get_string(record.c_str(), leaf.c_str());
            if (value == nullptr && errno != ENOENT && errno != 0)
                ok = false;
            if (value != nullptr)
                leaves[i] = value;
            free(value);
        }
    }
    g_list_free(records);
    // The store still answers: a leaf read as absent was absent.
    errno = 0;
    return ok && (veldrin_revision() != 0 || errno == 0);
}

void store_reconcile_read();

gboolean store_reconcile_retry(gpointer)
{
    store_reconcile_read();
    return G_SOURCE_REMOVE;
}

void store_reconcile(const store_snapshot &s)
{
    bool reset[5];
    std::string leaves;
    for (size_t i = 0; i < 5; ++i) {
        reset[i] = store_reset[i];
        if (!reset[i])
            continue;
        if (!leaves.empty())
            leaves += ", ";
        leaves += store_watch_leaf(i);
    }
    const bool link = reset[WATCH_AREA_LINK] || reset[WATCH_SIMULATOR];
    for (const auto &[name, leaf] : s.records) {
        if (reset[WATCH_NAME] && leaf[WATCH_NAME])
            container_queue_push(name.c_str(), false, leaf[WATCH_NAME]->c_str());
        if (reset[WATCH_BRIDGE])
            container_update("bridge", name.c_str());
        if (link)
            container_update("arealink", name.c_str());
        if (reset[WATCH_STATE])
            container_queue_push(name.c_str(), true,
                                 leaf[WATCH_STATE] ? leaf[WATCH_STATE]->c_str() : nullptr);
    }
    // The reading saw every change up to its first revision, which is at
    // or after each reset's.
    for (size_t i = 0; i < 5; ++i) {
        if (!reset[i])
            continue;
        store_positions[i] = {std::max(s.before, store_reset_at[i]), 0};
        store_skip[i] = 0;
        store_reset[i] = false;
    }
    store_positions_keep();
    syslog(LOG_NOTICE,
           "Reconciled %zu containers with their records: the store no longer held the "
           "changes of %s",
           s.records.size(), leaves.c_str());

    // What came meanwhile, in order, but for the changes of a reset watch
    // that the reading already saw.
    while (!store_held.empty() && !store_reset_pending()) {
        const store_held_change c = std::move(store_held.front());
        store_held.pop_front();
        if (reset[c.watch] && c.revision <= store_positions[c.watch].revision)
            continue;
        store_watch_act(c.watch, c.path.c_str(), c.value ? c.value->c_str() : nullptr, c.revision);
    }
}

void store_reconcile_read()
{
    if (store_reading || !store_reset_pending())
        return;
    store_reading = true;
    auto snap = std::make_shared<store_snapshot>();
    snap->generation = store_reset_generation;
    store_worker_run([snap] { snap->ok = store_snapshot_take(*snap); },
                     [snap] {
                         store_reading = false;
                         if (!snap->ok) {
                             // The store went away again; it will be back.
                             g_timeout_add_seconds(1, store_reconcile_retry, nullptr);
                             return;
                         }
                         if (snap->generation != store_reset_generation) {
                             store_reconcile_read(); // a reset came after it began
                             return;
                         }
                         store_reconcile(*snap);
                     });
}

} // namespace

void store_watch_reset(const char *pattern, uint64_t revision)
{
    for (size_t i = 0; i < 5; ++i) {
        if (std::string_view(container_watches[i].pattern) != pattern)
            continue;
        store_reset[i] = true;
        store_reset_at[i] = revision;
        store_skip[i] = 0;
        ++store_reset_generation;
        store_reconcile_read();
        return;
    }
}

void store_watch_positions_set(const store_position positions[5], bool resumed, uint64_t store_now)
{
    for (size_t i = 0; i < 5; ++i) {
        store_positions[i] = positions[i];
        // A resume hands over the changes of the position's own revision
        // again (a prune's leaves share one revision), and those acted on
        // are dropped; but "after 0" would mean "from now on".
        store_skip[i] = resumed && positions[i].revision > 1 ? positions[i].parts : 0;
        // A watch that never had a change since a start before the store's
        // first write cannot be resumed: it starts from now and, if the
        // store has been written since, is reconciled as after a reset once
        // it is registered. Its changes wait for that from the start.
        if (resumed && positions[i].revision == 0 && store_now > 0) {
            store_reset[i] = true;
            store_reset_at[i] = 0;
            ++store_reset_generation;
        }
    }
    store_positions_keep();
}

void store_watch_registered()
{
    store_reconcile_read();
}

uint64_t store_watch_after(size_t i)
{
    const store_position &p = store_positions[i];
    return store_skip[i] > 0 ? p.revision - 1 : p.revision;
}
