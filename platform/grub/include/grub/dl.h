/* SPDX-License-Identifier: GPL-3.0-or-later */
/*
 * grub/dl.h: module entry points. The loader links a module's object into
 * itself at load time, then calls its init entry; it calls the fini entry
 * before it drops the module. It finds both by their fixed symbol names.
 */
#ifndef GRUB_DL_H
#define GRUB_DL_H 1

#ifdef __cplusplus
extern "C" {
#endif

/* The loaded module, as the loader knows it. */
typedef struct grub_dl *grub_dl_t;

void grub_mod_init(grub_dl_t mod);
void grub_mod_fini(void);

/* GRUB_MOD_INIT (name) { ... } defines the load entry of module name;
 * GRUB_MOD_FINI (name) { ... } its unload entry. */
#define GRUB_MOD_INIT(name) void grub_mod_init(grub_dl_t mod __attribute__((unused)))
#define GRUB_MOD_FINI(name) void grub_mod_fini(void)

#ifdef __cplusplus
}
#endif

#endif /* GRUB_DL_H */
