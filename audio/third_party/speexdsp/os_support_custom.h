/* The library's report functions, silenced (see config.h). */
#ifndef BRENLO_SPEEXDSP_OS_SUPPORT_CUSTOM_H
#define BRENLO_SPEEXDSP_OS_SUPPORT_CUSTOM_H

static inline void speex_warning(const char *str) { (void)str; }
static inline void speex_warning_int(const char *str, int val) { (void)str; (void)val; }
static inline void speex_notify(const char *str) { (void)str; }

#endif
