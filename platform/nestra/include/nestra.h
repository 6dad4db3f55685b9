/* SPDX-License-Identifier: GPL-2.0-or-later */
/*
 * nestra.h: the appliance's trace facility, reduced to the two calls that
 * its programs make.
 *
 * Tracing is chosen per module at run time: NESTRA_TRACE holds a comma list
 * of module names, or "*" for every module. Each trace is one line,
 *   MODULE ROUTINE:LINE TEXT
 * appended to the file NESTRA_TRACE_FILE, or written to standard error when
 * that is unset or empty.
 */
#ifndef NESTRA_H
#define NESTRA_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when traces of module are wanted, 0 otherwise. file is the caller's
 * source path; it does not narrow the choice, which is per module.
 */
int tracelog_is_wanted(const char *module, const char *file);

/*
 * Writes one trace line: module, routine, line and the text formatted from
 * fmt and its arguments (printf rules; a null string argument shows as
 * "(null)"). Newlines in the text are written as blanks so that a trace
 * stays one line. Callers test tracelog_is_wanted first; this call writes
 * whatever it is given.
 */
void _tracelog_internal_(const char *module, const char *routine, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* NESTRA_H */
