// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * cgroup_test.cpp: the memory.stat sums and the parsing of the unified
 * hierarchy's files, which no running container can be made to show on
 * demand (this machine's memory controller is a version 1 one): on text and
 * on small group directories holding real files' contents. The reads of
 * processor time and of the running state are exercised on real containers
 * by the end-to-end tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvo_container_internal.h"

namespace {

// Takes the text by value because cgroup_memory_sum writes a NUL over each newline it meets; the
// copy gives it a writable buffer that a string literal would not, and each case keeps its own
// text intact for the failure message.
int64_t sum_of(std::string text)
{
    return cgroup_memory_sum(text.data());
}

// Only lines beginning with total_rss or total_swap count, and only values above 0. The first case
// sums to 1000 + 200 + 24 = 1224, skipping rss 5000. In "total_rss  300junk" the conversion skips
// the second blank and stops at the letters, giving 300, while "total_swap\t2" has no blank and
// adds nothing. Two INT64_MAX values overflow on the second addition, so the sum saturates at
// INT64_MAX.
TEST(CgroupMemorySum, CountsTotalRssAndTotalSwapPrefixes)
{
    // Each case pairs a v1 memory.stat text with the sum the hook reports for it.
    struct {
        const char *text;
        int64_t sum;
    } cases[] = {
        /* rss is not a total; total_rss_huge begins with total_rss. */
        {"rss 5000\ntotal_rss 1000\ntotal_rss_huge 200\ntotal_swap 24\n", 1224},
        {"total_rss 1000\ntotal_swap -1\n", 1000},
        {"total_rss 0\ntotal_swap 0\n", 0},
        {"total_cache 4096\ntotal_mapped_file 8192\ncache 1\n", 0},
        {"", 0},
        /* a key without a value, or a value that is no number, adds nothing,
         * and a number is never taken from the next line */
        {"total_rss\n7\ntotal_swap \n9\ntotal_rss x12\n", 0},
        {"total_rss  300junk\ntotal_swap\t2\n", 300},
        {"total_rss 10", 10},
        {"total_rss 9223372036854775807\ntotal_swap 9223372036854775807\n", INT64_MAX},
        {"xtotal_rss 5\n total_rss 5\n", 0},
    };
    // The text is streamed after a failed expectation so that the failing case is named in the
    // test output.
    for (const auto &c : cases)
        EXPECT_EQ(sum_of(c.text), c.sum) << c.text;
}

// A container that does not exist has no file below /sys/fs/cgroup, so the read gives null and the
// integer read gives 0. A null name is refused on both branches of orvo_container_state_running,
// whichever hierarchy this machine has.
TEST(CgroupRead, MissingFilesReadAsNothing)
{
    EXPECT_EQ(cgroup_read_file("no-such-container-x1", "memory", "memory.stat"), nullptr);
    EXPECT_EQ(cgroup_read_int("no-such-container-x1", "cpuacct", "cpuacct.usage"), 0);
    EXPECT_EQ(orvo_container_state_running("no-such-container-x1"), 0);
    EXPECT_EQ(orvo_container_state_running(nullptr), 0);
}

// The test expects container_name_is_component to reject each of these names, so no /sys/fs/cgroup
// path is built from them. cgroup_read_int then reads as 0, because cgroup_path returns null.
TEST(CgroupRead, NamesThatAreNotOnePathComponentReachNoFile)
{
    for (const char *name : {"", ".", "..", "../..", "x/../.."})
        EXPECT_EQ(orvo_container_state_running(name), 0) << name;
    EXPECT_EQ(cgroup_read_int("x/../..", "cpuacct", "cpuacct.usage"), 0);
}

/* ---- Unified (version 2) hierarchy ------------------------------------ */

/* memory.stat of a container's group on Debian 12 (kernel 6.1), where the
 * "kernel" key is the sum of its parts. */
constexpr const char *MEMORY_STAT_6_1 = "anon 1339392\n"
                                        "file 9715712\n"
                                        "kernel 1122304\n"
                                        "kernel_stack 98304\n"
                                        "pagetables 286720\n"
                                        "sec_pagetables 0\n"
                                        "percpu 4320\n"
                                        "sock 0\n"
                                        "vmalloc 8192\n"
                                        "shmem 20480\n"
                                        "zswap 0\n"
                                        "zswapped 0\n"
                                        "file_mapped 3407872\n"
                                        "file_dirty 0\n"
                                        "file_writeback 0\n"
                                        "swapcached 0\n"
                                        "anon_thp 0\n"
                                        "file_thp 0\n"
                                        "shmem_thp 0\n"
                                        "inactive_anon 1355776\n"
                                        "active_anon 4096\n"
                                        "inactive_file 5488640\n"
                                        "active_file 4227072\n"
                                        "unevictable 0\n"
                                        "slab_reclaimable 318208\n"
                                        "slab_unreclaimable 389984\n"
                                        "slab 708192\n"
                                        "workingset_refault_anon 0\n"
                                        "workingset_refault_file 0\n"
                                        "workingset_activate_anon 0\n"
                                        "workingset_activate_file 0\n"
                                        "workingset_restore_anon 0\n"
                                        "workingset_restore_file 0\n"
                                        "workingset_nodereclaim 0\n"
                                        "pgscan 0\n"
                                        "pgsteal 0\n"
                                        "pgfault 5313\n"
                                        "pgmajfault 97\n"
                                        "thp_fault_alloc 0\n"
                                        "thp_collapse_alloc 0\n";

/* A container holding 40 MB in a buffer that transparent huge pages back
 * (Debian 12's default, "always"): anon counts the huge pages that anon_thp
 * shows again. Its memory.current was 42774528. */
constexpr const char *MEMORY_STAT_6_1_THP = "anon 42209280\n"
                                            "file 12288\n"
                                            "kernel 552960\n"
                                            "kernel_stack 65536\n"
                                            "pagetables 192512\n"
                                            "sec_pagetables 0\n"
                                            "percpu 0\n"
                                            "sock 0\n"
                                            "vmalloc 0\n"
                                            "shmem 4096\n"
                                            "zswap 0\n"
                                            "zswapped 0\n"
                                            "file_mapped 0\n"
                                            "file_dirty 0\n"
                                            "file_writeback 0\n"
                                            "swapcached 0\n"
                                            "anon_thp 39845888\n"
                                            "file_thp 0\n"
                                            "shmem_thp 0\n"
                                            "inactive_anon 42196992\n"
                                            "active_anon 16384\n"
                                            "inactive_file 8192\n"
                                            "active_file 0\n"
                                            "unevictable 0\n"
                                            "slab_reclaimable 34008\n"
                                            "slab_unreclaimable 90496\n"
                                            "slab 124504\n"
                                            "workingset_refault_anon 0\n"
                                            "workingset_refault_file 0\n"
                                            "workingset_activate_anon 0\n"
                                            "workingset_activate_file 0\n"
                                            "workingset_restore_anon 0\n"
                                            "workingset_restore_file 0\n"
                                            "workingset_nodereclaim 0\n"
                                            "pgscan 0\n"
                                            "pgsteal 0\n"
                                            "pgscan_kswapd 0\n"
                                            "pgscan_direct 0\n"
                                            "pgsteal_kswapd 0\n"
                                            "pgsteal_direct 0\n"
                                            "pgfault 1103\n"
                                            "pgmajfault 0\n"
                                            "pgrefill 0\n"
                                            "pgactivate 1\n"
                                            "pgdeactivate 0\n"
                                            "pglazyfree 0\n"
                                            "pglazyfreed 0\n"
                                            "zswpin 0\n"
                                            "zswpout 0\n"
                                            "thp_fault_alloc 19\n"
                                            "thp_collapse_alloc 0\n";

/* The same on Debian 11 (kernel 5.10): no "kernel", "pagetables" or
 * "vmalloc" key yet; transparent huge pages in use. */
constexpr const char *MEMORY_STAT_5_10 = "anon 6361088\n"
                                         "file 14598144\n"
                                         "kernel_stack 147456\n"
                                         "percpu 0\n"
                                         "sock 0\n"
                                         "shmem 135168\n"
                                         "file_mapped 5947392\n"
                                         "file_dirty 0\n"
                                         "file_writeback 0\n"
                                         "anon_thp 2097152\n"
                                         "file_thp 0\n"
                                         "shmem_thp 0\n"
                                         "inactive_anon 6361088\n"
                                         "active_anon 135168\n"
                                         "inactive_file 9613312\n"
                                         "active_file 4849664\n"
                                         "unevictable 0\n"
                                         "slab_reclaimable 512000\n"
                                         "slab_unreclaimable 456704\n"
                                         "slab 968704\n"
                                         "workingset_refault_anon 0\n"
                                         "pgfault 10428\n"
                                         "pgmajfault 165\n";

/* A group's directory made of the given files, removed afterwards. */
struct cgroup_fixture {
    // The mkdtemp-made directory. It stands in as the unified group that source() and the
    // populated test hand to the code under test.
    std::string dir;

    using files = std::vector<std::pair<const char *, std::string>>;

    // mkdtemp replaces the X characters in pattern, and a failure throws so that no case runs
    // against a missing directory. Each file is written through a temporary ofstream, which is
    // closed at the end of its statement, so every file is complete before the constructor
    // returns. A failed write is not reported.
    explicit cgroup_fixture(const files &contents)
    {
        char pattern[] = "/tmp/orvo_container_cgroup.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            throw std::runtime_error("cannot make a fixture directory");
        dir = pattern;
        for (const auto &[file, text] : contents)
            std::ofstream(dir + "/" + file) << text;
    }
    // Copying is deleted because the destructor removes the directory: a copy's destruction would
    // remove it while the original is still in use.
    cgroup_fixture(const cgroup_fixture &) = delete;
    cgroup_fixture &operator=(const cgroup_fixture &) = delete;
    // Uses the error_code overload of remove_all, so a failed removal is ignored instead of
    // throwing from a destructor.
    ~cgroup_fixture()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // The name, unified flag and group directory, in the order the code reads source.name,
    // source.unified and source.group. The group pointer is dir's buffer, so the source must not
    // outlive the fixture.
    cgroup_source source() const { return {"web1", true, dir.c_str()}; }
};

// A line matches only when the whole key is followed by one blank. Both "slab_reclaimable 1" and
// "slab_unreclaimable 2" have '_' after "slab", so the result is nullopt. The first matching line
// decides: "anon \n" gives nullopt at once rather than searching further. Digits stop at the first
// non-digit, so "12kB" gives 12. A leading '-' is kept, and a run of digits past the limit is held
// at INT64_MAX.
TEST(CgroupKeyedValue, MatchesTheWholeKeyOnly)
{
    struct {
        const char *text;
        const char *key;
        std::optional<int64_t> value;
    } cases[] = {
        /* a prefix rule would take kernel_stack, anon_thp or slab_* */
        {"kernel_stack 98304\nkernel 1122304\n", "kernel", 1122304},
        {"anon_thp 2097152\nanon 6361088\n", "anon", 6361088},
        {"slab_reclaimable 1\nslab_unreclaimable 2\n", "slab", std::nullopt},
        {"usage_usec 2910972000\nuser_usec 2167384000\n", "usage_usec", 2910972000},
        {"populated 0\nfrozen 0\n", "populated", 0},
        {"populated 1", "populated", 1},
        {"nr_periods 0\n", "usage_usec", std::nullopt},
        /* no value, no digits, a tab instead of the blank */
        {"anon\n7\n", "anon", std::nullopt},
        {"anon \n", "anon", std::nullopt},
        {"anon x12\n", "anon", std::nullopt},
        {"anon\t12\n", "anon", std::nullopt},
        {"anon 12kB\n", "anon", 12},
        {"anon -1\n", "anon", -1},
        {" anon 5\n", "anon", std::nullopt},
        {"anon 99999999999999999999999\n", "anon", INT64_MAX},
        {"", "anon", std::nullopt},
    };
    // The key is streamed with the text so that a failure names the lookup that went wrong.
    for (const auto &c : cases)
        EXPECT_EQ(cgroup_keyed_value(c.text, c.key), c.value) << c.key << " in " << c.text;
}

// The path is taken from the first line starting "0::/" and cut after the first component that
// names LXC's group for web1. "lxc.payload.web10" is not one, because "0" is left after "web1" and
// it is no '-'; "web1-x" fails because digits must follow the dash. "0::/" yields "/": its only
// component is empty, so the loop ends with the whole path. A line with no slash after "0::" is
// skipped, which leaves nothing.
TEST(CgroupUnifiedPath, IsTheGroupLxcMadeForTheContainer)
{
    struct {
        const char *proc_cgroup;
        std::optional<std::string_view> path;
    } cases[] = {
        /* hybrid host: v1 lines first, the unified line last */
        {"2:cpuacct:/lxc.payload.web1\n1:cpu:/lxc.payload.web1\n0::/lxc.payload.web1\n",
         "/lxc.payload.web1"},
        {"0::/lxc.payload.web1\n", "/lxc.payload.web1"},
        /* an init that moved itself below the container's group */
        {"0::/lxc.payload.web1/init.scope\n", "/lxc.payload.web1"},
        {"0::/machine.slice/lxc.payload.web1/system.slice/a.service\n",
         "/machine.slice/lxc.payload.web1"},
        /* LXC's second choice where the first name was taken */
        {"0::/lxc.payload.web1-2/init.scope\n", "/lxc.payload.web1-2"},
        /* another container's group, or not LXC's naming: the init's own */
        {"0::/lxc.payload.web10/init.scope\n", "/lxc.payload.web10/init.scope"},
        {"0::/lxc.payload.web1-x/sub\n", "/lxc.payload.web1-x/sub"},
        {"0::/custom/web1\n", "/custom/web1"},
        {"0::/\n", "/"},
        /* no unified line, or one that leads outside */
        {"1:name=systemd:/\n", std::nullopt},
        {"0::lxc.payload.web1\n", std::nullopt},
        {"0::/../etc\n", std::nullopt},
        {"0::/a/./lxc.payload.web1\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cgroup_unified_path(c.proc_cgroup, "web1"), c.path) << c.proc_cgroup;
}

// For MEMORY_STAT_5_10 there is no "kernel" key, so kmem is the sum of its parts present: 147456 +
// 512000 + 456704. Its percpu is 0, and pagetables, sec_pagetables and vmalloc are absent. In the
// THP text memory is anon alone, 42209280. Negative anon, kernel and swap each count as 0. An
// empty memory.stat still exists, so swap 12 is added to an anon of 0.
TEST(CgroupUnified, MemoryIsAnonymousMemoryAndSwap)
{
    /* anon stands for total_rss and memory.swap.current for total_swap;
     * anon already holds the transparent huge pages (anon_thp), which are
     * not counted twice. */
    struct {
        const char *stat;
        const char *swap; /* null: no memory.swap.current */
        // The expected memory and kmem figures, in bytes.
        int64_t memory, kmem;
    } cases[] = {
        {MEMORY_STAT_6_1, "0\n", 1339392, 1122304},
        {MEMORY_STAT_6_1, "65536\n", 1339392 + 65536, 1122304},
        {MEMORY_STAT_6_1, nullptr, 1339392, 1122304},
        /* the parts of the kernel figure: stack, percpu and both slabs,
         * not slab (their sum) again, nor sock */
        {MEMORY_STAT_5_10, "4096\n", 6361088 + 4096, 147456 + 512000 + 456704},
        /* huge pages are counted once */
        {MEMORY_STAT_6_1_THP, "0\n", 42209280, 552960},
        {"anon -4096\nkernel -1\n", "-1\n", 0, 0},
        {"", "12\n", 12, 0},
    };
    // Each case gets a fresh directory, so a memory.swap.current left from an earlier case cannot
    // leak into one that has none.
    for (const auto &c : cases) {
        cgroup_fixture::files files{{"memory.stat", c.stat}};
        if (c.swap != nullptr)
            files.emplace_back("memory.swap.current", c.swap);
        cgroup_fixture group(files);
        // The -7 sentinel shows that cgroup_memory writes both outputs itself, since every
        // expected figure here is 0 or more.
        int64_t memory = -7, kmem = -7;
        cgroup_memory(group.source(), &memory, &kmem);
        EXPECT_EQ(memory, c.memory) << c.stat;
        EXPECT_EQ(kmem, c.kmem) << c.stat;
    }
}

// 2910972 microseconds times 1000 gives 2910972000 nanoseconds. For INT64_MAX microseconds the
// product exceeds what uint64_t can hold, so cgroup_cpu_ns returns UINT64_MAX rather than a
// wrapped value.
TEST(CgroupUnified, ProcessorTimeIsUsageUsecInNanoseconds)
{
    cgroup_fixture group(cgroup_fixture::files{
        {"cpu.stat", "usage_usec 2910972\nuser_usec 2167384\nsystem_usec 743588\nnr_periods 0\n"}});
    EXPECT_EQ(cgroup_cpu_ns(group.source()), 2910972000u);

    cgroup_fixture huge(cgroup_fixture::files{{"cpu.stat", "usage_usec 9223372036854775807\n"}});
    EXPECT_EQ(cgroup_cpu_ns(huge.source()), UINT64_MAX);
}

// An empty directory has no memory.stat and no cpu.stat, and a null group reads nothing at all.
// Both paths zero the outputs before they return and give 0 nanoseconds, so the -7 sentinels must
// be overwritten.
TEST(CgroupUnified, AGroupThatIsGoneOrUnknownReadsAsNothing)
{
    cgroup_fixture empty(cgroup_fixture::files{});
    int64_t memory = -7, kmem = -7;
    cgroup_memory(empty.source(), &memory, &kmem);
    EXPECT_EQ(memory, 0);
    EXPECT_EQ(kmem, 0);
    EXPECT_EQ(cgroup_cpu_ns(empty.source()), 0u);

    // A unified source whose group could not be found, as when the container's init process is
    // gone.
    const cgroup_source unknown{"web1", true, nullptr};
    memory = kmem = -7;
    cgroup_memory(unknown, &memory, &kmem);
    EXPECT_EQ(memory, 0);
    EXPECT_EQ(kmem, 0);
    EXPECT_EQ(cgroup_cpu_ns(unknown), 0u);
}

// cgroup.events, when present, decides alone, so "populated 0" reads as false whatever
// cgroup.procs holds. Without it, any byte in cgroup.procs means populated, an empty file does
// not, and a directory holding neither file reads as not populated.
TEST(CgroupUnified, PopulatedFromEventsElseFromItsProcesses)
{
    struct {
        cgroup_fixture::files files;
        bool populated;
    } cases[] = {
        {{{"cgroup.events", "populated 1\nfrozen 0\n"}, {"cgroup.procs", ""}}, true},
        {{{"cgroup.events", "populated 0\nfrozen 0\n"}, {"cgroup.procs", ""}}, false},
        {{{"cgroup.procs", "412\n"}}, true},
        {{{"cgroup.procs", ""}}, false},
        {{}, false},
    };
    for (const auto &c : cases) {
        cgroup_fixture group(c.files);
        // The fixture directory is passed as the group path, as cgroup_unified_group's result
        // would be.
        EXPECT_EQ(cgroup_unified_populated(group.dir.c_str()), c.populated);
    }
}

} // namespace
