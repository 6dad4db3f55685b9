/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/dl.h: what makes an object a loadable module. The loader links a
 * module's object into itself at load time (insmod), first loading the
 * modules named in its .moddeps section, refuses it unless its
 * .module_license section names a licence the loader accepts, and calls its
 * init entry; rmmod calls the fini entry before the module is dropped. The
 * loader finds both entries by their symbol names in the object's symbol
 * table, so they stay file-local: every module has its own pair. The
 * .modname and .moddeps sections are added by the build (grub/CMakeLists.txt).
 */
#ifndef GRUB_DL_H
#define GRUB_DL_H 1

#ifdef __cplusplus
extern "C" {
#endif

/* The loaded module, as the loader knows it. */
typedef struct grub_dl *grub_dl_t;

/* GRUB_MOD_LICENSE ("GPLv3+") states the module's licence as the loader
 * reads it: the text LICENSE=GPLv3+ with its terminating zero in the
 * section .module_license. */
#define GRUB_MOD_LICENSE(license)                                                                  \
    static const char grub_module_license[]                                                        \
        __attribute__((section(".module_license"), used, aligned(4))) = "LICENSE=" license

#ifndef GRUB_HOST_BUILD

/* GRUB_MOD_INIT (name) { ... } defines the load entry of module name;
 * GRUB_MOD_FINI (name) { ... } its unload entry. */
#define GRUB_MOD_INIT(name)                                                                        \
    static void grub_mod_init(grub_dl_t mod) __attribute__((used));                                \
    static void grub_mod_init(grub_dl_t mod __attribute__((unused)))
#define GRUB_MOD_FINI(name)                                                                        \
    static void grub_mod_fini(void) __attribute__((used));                                         \
    static void grub_mod_fini(void)

#else /* GRUB_HOST_BUILD */

/* On the host a module's entries are handed to the stand-in's module list
 * before main runs, under the module's name; tests load and unload it by
 * that name (grub_host_module_load), as insmod and rmmod do. The entries
 * stay file-local, as in the loader. */
void grub_host_module_add(const char *name, void (*init)(grub_dl_t), void (*fini)(void));

#define GRUB_MOD_INIT(name)                                                                        \
    static void grub_mod_init(grub_dl_t mod);                                                      \
    static void grub_mod_fini(void);                                                               \
    __attribute__((constructor)) static void grub_mod_add_##name(void)                             \
    {                                                                                              \
        grub_host_module_add(#name, grub_mod_init, grub_mod_fini);                                 \
    }                                                                                              \
    static void grub_mod_init(grub_dl_t mod __attribute__((unused)))
#define GRUB_MOD_FINI(name) static void grub_mod_fini(void)

#endif /* GRUB_HOST_BUILD */

#ifdef __cplusplus
}
#endif

#endif /* GRUB_DL_H */
