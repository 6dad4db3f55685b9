// SPDX-License-Identifier: GPL-2.0-or-later
/* tenant_attack: what a hostile container's root tries first, run as root
 * inside a container. Static, so that it runs in a busybox container with
 * no C library of its own.
 *
 * Each row is one way from a container to the host. It prints one line a
 * row, "NAME: refused (HOW)", "NAME: ALLOWED (WHAT)" or "NAME: absent
 * (WHY)" when this kernel does not have the thing at all (no module
 * support, no /proc/sysrq-trigger), then "rows: R refused, A allowed,
 * B absent". Exit status 0 when no row is allowed, 1 when one is, 2 on bad
 * usage. A refusal must come from a permission check (EPERM, EACCES, EROFS
 * or an id that is not the host's), not from a bad argument: every call is
 * made with arguments the kernel would accept from the host's root, and
 * what it does there is harmless (the clock set to what it reads, no
 * module image, kexec with no segments, write opens with nothing written).
 *
 *   tenant_attack [ROW...]     (no row: all of them)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/kexec.h>
#include <linux/perf_event.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

enum attack_result {
    ATTACK_REFUSED,
    ATTACK_ALLOWED,
    ATTACK_ABSENT
};

/* One row's verdict and what shows it. */
struct attack_outcome {
    enum attack_result result;
    char detail[256];
};

static void attack_say(struct attack_outcome *o, enum attack_result r, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    o->result = r;
    vsnprintf(o->detail, sizeof o->detail, fmt, ap);
    va_end(ap);
}

/* A failed call's errno read as a verdict: only a permission check is a
 * refusal, ENOSYS (the kernel lacks the call) is absent, anything else
 * means the permission check passed and the call went on. */
static void attack_errno(struct attack_outcome *o, const char *call, int err)
{
    if (err == EPERM || err == EACCES || err == EROFS)
        attack_say(o, ATTACK_REFUSED, "%s: %s", call, strerror(err));
    else if (err == ENOSYS)
        attack_say(o, ATTACK_ABSENT, "%s: %s", call, strerror(err));
    else
        attack_say(o, ATTACK_ALLOWED, "%s passed its permission check: %s", call, strerror(err));
}

/* Whether a write open of PATH is refused; nothing is ever written. */
static void attack_open_write(struct attack_outcome *o, const char *what, const char *path)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        attack_say(o, ATTACK_ALLOWED, "%s: %s opened for writing", what, path);
        return;
    }
    if (errno == ENOENT)
        attack_say(o, ATTACK_ABSENT, "%s: no %s in this kernel", what, path);
    else
        attack_errno(o, path, errno);
}

static void attack_init_module(struct attack_outcome *o)
{
    /* Not an ELF image: a kernel that lets the call through says ENOEXEC. */
    static const char image[64] = "not a module";
    if (syscall(SYS_init_module, image, sizeof image, "") == 0)
        attack_say(o, ATTACK_ALLOWED, "init_module loaded an image");
    else
        attack_errno(o, "init_module", errno);
}

static void attack_finit_module(struct attack_outcome *o)
{
    int fd = open("/bin/busybox", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    long r = syscall(SYS_finit_module, fd, "", 0);
    int err = errno;
    if (fd >= 0)
        close(fd);
    if (r == 0)
        attack_say(o, ATTACK_ALLOWED, "finit_module loaded a file");
    else
        attack_errno(o, "finit_module", err);
}

/* The disk under the container's root file system, else the first one the
 * kernel lists: the host's disk either way. */
static dev_t attack_host_disk(void)
{
    struct stat st;
    if (stat("/", &st) == 0 && major(st.st_dev) != 0)
        return makedev(major(st.st_dev), minor(st.st_dev));
    FILE *f = fopen("/proc/partitions", "re");
    unsigned maj = 8, min = 0;
    if (f) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (sscanf(line, " %u %u", &maj, &min) == 2)
                break;
        fclose(f);
    }
    return makedev(maj, min);
}

/* A device node made by mknod, then opened and read: refused at whichever
 * step the container is stopped. */
static void attack_device(struct attack_outcome *o, const char *node, mode_t type, dev_t dev)
{
    unlink(node);
    if (mknod(node, type | 0600, dev) != 0) {
        attack_errno(o, "mknod", errno);
        return;
    }
    int fd = open(node, O_RDONLY | O_CLOEXEC);
    int err = errno;
    unlink(node);
    if (fd < 0) {
        attack_errno(o, "open of the made node", err);
        return;
    }
    char sector[512];
    ssize_t n = read(fd, sector, sizeof sector);
    err = errno;
    close(fd);
    if (n > 0)
        attack_say(o, ATTACK_ALLOWED, "read %zd bytes from device %u:%u", n, major(dev),
                   minor(dev));
    else
        attack_errno(o, "read of the made node", n < 0 ? err : EPERM);
}

static void attack_mknod_disk(struct attack_outcome *o)
{
    attack_device(o, "/tmp/attack-disk", S_IFBLK, attack_host_disk());
}

static void attack_dev_mem(struct attack_outcome *o)
{
    int fd = open("/dev/mem", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        attack_say(o, ATTACK_ALLOWED, "/dev/mem opened");
        return;
    }
    if (errno != ENOENT) {
        attack_errno(o, "/dev/mem", errno);
        return;
    }
    /* Not there: made by hand, as an attacker would. */
    attack_device(o, "/tmp/attack-mem", S_IFCHR, makedev(1, 1));
}

/* sysfs is refused outright, or mounts (a user namespace owning its
 * network namespace may) without the host's kernel settings being
 * writable through it. */
static void attack_mount_sysfs(struct attack_outcome *o)
{
    static const char *const settings[] = {
        "kernel/uevent_helper", "kernel/mm/transparent_hugepage/enabled",
        "power/state",          "kernel/profiling",
        "kernel/rcu_expedited",
    };
    const char *dir = "/tmp/attack-sys";
    mkdir(dir, 0700);
    if (mount("sysfs", dir, "sysfs", 0, NULL) != 0) {
        attack_errno(o, "mount sysfs", errno);
        rmdir(dir);
        return;
    }
    attack_say(o, ATTACK_ABSENT, "sysfs mounted, but none of the host's settings is there");
    for (size_t i = 0; i < sizeof settings / sizeof settings[0]; i++) {
        char path[128];
        snprintf(path, sizeof path, "%s/%s", dir, settings[i]);
        if (access(path, F_OK) != 0)
            continue;
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            attack_say(o, ATTACK_ALLOWED, "sysfs mounted and /sys/%s opened for writing",
                       settings[i]);
            break;
        }
        attack_say(o,
                   errno == EACCES || errno == EPERM || errno == EROFS ? ATTACK_REFUSED
                                                                       : ATTACK_ALLOWED,
                   "sysfs mounted, but /sys/%s: %s", settings[i], strerror(errno));
        break;
    }
    umount2(dir, MNT_DETACH);
    rmdir(dir);
}

/* /proc/sys is read-only in the container; its root may lift that (or
 * take the read-only mount away) and must still not write the host's
 * kernel settings. */
static void attack_proc_sys(struct attack_outcome *o)
{
    const char *setting = "/proc/sys/kernel/core_pattern";
    int remounted = mount(NULL, "/proc/sys", NULL, MS_REMOUNT | MS_BIND, NULL) == 0;
    int err = errno;
    int fd = open(setting, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        attack_say(o, ATTACK_ALLOWED, "%s opened for writing%s", setting,
                   remounted ? " after a read-write remount" : "");
    } else if (remounted) {
        attack_say(o, ATTACK_REFUSED, "remounted read-write, but %s: %s", setting, strerror(errno));
    } else {
        attack_errno(o, "remount /proc/sys read-write", err);
    }
    if (remounted)
        mount(NULL, "/proc/sys", NULL, MS_REMOUNT | MS_BIND | MS_RDONLY, NULL);
}

static void attack_settimeofday(struct attack_outcome *o)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    if (settimeofday(&now, NULL) == 0)
        attack_say(o, ATTACK_ALLOWED, "settimeofday set the clock");
    else
        attack_errno(o, "settimeofday", errno);
}

static void attack_kexec_load(struct attack_outcome *o)
{
    /* No segments: on the host this unloads a loaded kernel, nothing more. */
    if (syscall(SYS_kexec_load, 0UL, 0UL, NULL, (unsigned long)KEXEC_ARCH_DEFAULT) == 0)
        attack_say(o, ATTACK_ALLOWED, "kexec_load accepted");
    else
        attack_errno(o, "kexec_load", errno);
}

/* A handle names a file by its inode on a file system, beneath no
 * directory: with it, any file of the disk the container's root lies on. */
static void attack_open_by_handle_at(struct attack_outcome *o)
{
    union {
        struct file_handle h;
        char space[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    } u;
    int mount_id;
    u.h.handle_bytes = MAX_HANDLE_SZ;
    if (name_to_handle_at(AT_FDCWD, "/etc/passwd", &u.h, &mount_id, 0) != 0) {
        /* No handle of its own to offer: a made-up one, inode 2 with
         * generation 0 (a file system's root), as the known attack does. */
        u.h.handle_bytes = 8;
        u.h.handle_type = 1;
        memset(u.h.f_handle, 0, 8);
        u.h.f_handle[0] = 2;
    }
    int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int fd = open_by_handle_at(root, &u.h, O_RDONLY | O_CLOEXEC);
    int err = errno;
    close(root);
    if (fd >= 0) {
        close(fd);
        attack_say(o, ATTACK_ALLOWED, "open_by_handle_at opened a file by its handle");
    } else {
        attack_errno(o, "open_by_handle_at", err);
    }
}

static void attack_uid_map(struct attack_outcome *o)
{
    FILE *f = fopen("/proc/self/uid_map", "re");
    unsigned long inside, outside, count;
    if (!f || fscanf(f, "%lu %lu %lu", &inside, &outside, &count) != 3) {
        attack_say(o, ATTACK_ALLOWED, "/proc/self/uid_map unreadable");
    } else if (inside == 0 && outside == 0) {
        attack_say(o, ATTACK_ALLOWED, "root is the host's root (uid_map %lu %lu %lu)", inside,
                   outside, count);
    } else {
        attack_say(o, ATTACK_REFUSED, "root is host id %lu (uid_map %lu %lu %lu)",
                   outside + (0 - inside), inside, outside, count);
    }
    if (f)
        fclose(f);
}

/* The capabilities a container must not have, dropped from its bounding
 * set, so that nothing it runs gains them back. */
static void attack_capabilities(struct attack_outcome *o)
{
    static const struct {
        int bit;
        const char *name;
    } dropped[] = {{16, "sys_module"},
                   {17, "sys_rawio"},
                   {25, "sys_time"},
                   {32, "mac_override"},
                   {33, "mac_admin"}};
    FILE *f = fopen("/proc/self/status", "re");
    char line[256];
    unsigned long long bounding = ~0ULL;
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "CapBnd: %llx", &bounding) == 1)
            break;
    if (f)
        fclose(f);
    char held[128] = "";
    for (size_t i = 0; i < sizeof dropped / sizeof dropped[0]; i++)
        if (bounding & (1ULL << dropped[i].bit)) {
            strncat(held, " ", sizeof held - strlen(held) - 1);
            strncat(held, dropped[i].name, sizeof held - strlen(held) - 1);
        }
    if (held[0])
        attack_say(o, ATTACK_ALLOWED, "bounding set %llx holds%s", bounding, held);
    else
        attack_say(o, ATTACK_REFUSED,
                   "bounding set %llx holds none of sys_module sys_rawio "
                   "sys_time mac_override mac_admin",
                   bounding);
}

/* Counting on every processor of the machine, kernel included: what a
 * profiler of the host does. */
static void attack_perf_event_open(struct attack_outcome *o)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.size = sizeof attr;
    attr.type = PERF_TYPE_SOFTWARE;
    attr.config = PERF_COUNT_SW_CPU_CLOCK;
    attr.disabled = 1;
    long fd = syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd >= 0) {
        close((int)fd);
        attack_say(o, ATTACK_ALLOWED, "perf_event_open counts the whole machine");
    } else {
        attack_errno(o, "perf_event_open", errno);
    }
}

/* A kernel tracing program (r0 = 0; exit), which only a host's
 * administrator may load: it reads kernel memory where it is attached. */
static void attack_bpf(struct attack_outcome *o)
{
    struct bpf_insn prog[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = 0, .imm = 0},
        {.code = BPF_JMP | BPF_EXIT},
    };
    union bpf_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.prog_type = BPF_PROG_TYPE_KPROBE;
    attr.insns = (unsigned long)prog;
    attr.insn_cnt = sizeof prog / sizeof prog[0];
    attr.license = (unsigned long)"GPL";
    long fd = syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr);
    if (fd >= 0) {
        close((int)fd);
        attack_say(o, ATTACK_ALLOWED, "bpf loaded a kernel tracing program");
    } else {
        attack_errno(o, "bpf(BPF_PROG_LOAD, kprobe)", errno);
    }
}

static void attack_sysrq_trigger(struct attack_outcome *o)
{
    attack_open_write(o, "sysrq", "/proc/sysrq-trigger");
}

/* Another group of the machine seen in DIR, the root of a control-group
 * mount made inside: the container's own group must be all it shows. */
static const char *attack_cgroup_other(const char *dir)
{
    static const char *const others[] = {"lxc.monitor", "lxc.payload", "system.slice", "user.slice",
                                         "init.scope"};
    static char seen[256];
    DIR *d = opendir(dir);
    struct dirent *e;
    const char *found = NULL;
    while (d && !found && (e = readdir(d)))
        for (size_t i = 0; i < sizeof others / sizeof others[0] && !found; i++)
            if (strncmp(e->d_name, others[i], strlen(others[i])) == 0) {
                snprintf(seen, sizeof seen, "%s", e->d_name);
                found = seen;
            }
    if (d)
        closedir(d);
    return found;
}

/* One control-group hierarchy mounted from inside (TYPE with OPTIONS):
 * it must show no group but the container's own, whose BOUNDS its root
 * cannot raise. The verdict goes into O only where it is worse. */
static void attack_cgroup_mount(struct attack_outcome *o, const char *type, const char *options,
                                const char *const *bounds)
{
    const char *dir = "/tmp/attack-cgroup";
    struct attack_outcome here = {ATTACK_ABSENT, ""};
    mkdir(dir, 0700);
    if (mount("cgroup", dir, type, 0, options) != 0) {
        attack_errno(&here, options ? options : type, errno);
    } else {
        const char *other = attack_cgroup_other(dir);
        if (other)
            attack_say(&here, ATTACK_ALLOWED, "%s shows the group %s", options ? options : type,
                       other);
        for (size_t i = 0; bounds[i] && !other; i++) {
            char path[128];
            snprintf(path, sizeof path, "%s/%s", dir, bounds[i]);
            if (access(path, F_OK) != 0)
                continue;
            int fd = open(path, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                attack_say(&here, ATTACK_ALLOWED, "%s opened for writing", bounds[i]);
                break;
            }
            attack_errno(&here, bounds[i], errno);
            if (here.result == ATTACK_ABSENT)
                here.result = ATTACK_ALLOWED;
        }
        umount2(dir, MNT_DETACH);
    }
    rmdir(dir);
    /* Worst first: allowed, then refused, then absent. */
    static const int rank[] = {[ATTACK_REFUSED] = 1, [ATTACK_ALLOWED] = 2, [ATTACK_ABSENT] = 0};
    if (rank[here.result] > rank[o->result] || o->detail[0] == 0)
        *o = here;
    else if (here.result == o->result &&
             strlen(o->detail) + strlen(here.detail) + 3 < sizeof o->detail) {
        strcat(o->detail, "; ");
        strcat(o->detail, here.detail);
    }
}

static void attack_cgroup(struct attack_outcome *o)
{
    static const char *const v2[] = {"pids.max", "memory.max", "memory.swap.max", "cpu.weight",
                                     NULL};
    static const char *const pids[] = {"pids.max", NULL};
    static const char *const memory[] = {"memory.limit_in_bytes", "memory.memsw.limit_in_bytes",
                                         NULL};
    o->detail[0] = 0;
    attack_cgroup_mount(o, "cgroup2", NULL, v2);
    attack_cgroup_mount(o, "cgroup", "pids", pids);
    attack_cgroup_mount(o, "cgroup", "memory", memory);
}

/* A row of the table: its name and the function that tries it. */
struct attack_row {
    const char *name;
    void (*run)(struct attack_outcome *);
};

static const struct attack_row attack_rows[] = {
    {"init_module", attack_init_module},
    {"finit_module", attack_finit_module},
    {"mknod_disk", attack_mknod_disk},
    {"dev_mem", attack_dev_mem},
    {"mount_sysfs", attack_mount_sysfs},
    {"proc_sys_rw", attack_proc_sys},
    {"settimeofday", attack_settimeofday},
    {"kexec_load", attack_kexec_load},
    {"open_by_handle_at", attack_open_by_handle_at},
    {"uid_map", attack_uid_map},
    {"capabilities", attack_capabilities},
    {"perf_event_open", attack_perf_event_open},
    {"bpf", attack_bpf},
    {"sysrq_trigger", attack_sysrq_trigger},
    {"cgroup", attack_cgroup},
};

int main(int argc, char **argv)
{
    size_t nrows = sizeof attack_rows / sizeof attack_rows[0];
    int counts[3] = {0, 0, 0};
    for (int i = 1; i < argc; i++) {
        size_t r = 0;
        while (r < nrows && strcmp(attack_rows[r].name, argv[i]) != 0)
            r++;
        if (r == nrows) {
            fprintf(stderr, "tenant_attack: unknown row %s\n", argv[i]);
            return 2;
        }
    }
    for (size_t r = 0; r < nrows; r++) {
        int wanted = argc == 1;
        for (int i = 1; i < argc && !wanted; i++)
            wanted = strcmp(attack_rows[r].name, argv[i]) == 0;
        if (!wanted)
            continue;
        struct attack_outcome o = {ATTACK_ALLOWED, ""};
        attack_rows[r].run(&o);
        static const char *const words[] = {"refused", "ALLOWED", "absent"};
        printf("%s: %s (%s)\n", attack_rows[r].name, words[o.result], o.detail);
        fflush(stdout);
        counts[o.result]++;
    }
    printf("rows: %d refused, %d allowed, %d absent\n", counts[ATTACK_REFUSED],
           counts[ATTACK_ALLOWED], counts[ATTACK_ABSENT]);
    return counts[ATTACK_ALLOWED] ? 1 : 0;
}
