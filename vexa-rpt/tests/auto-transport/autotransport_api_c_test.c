/* The flat relay interface from a plain C99 program that has nothing of the
   library but its header: before the runtime is started every call fails
   cleanly; once started, the program connects to the grid of the test
   fixture, echoes a payload on a channel of the relay and disconnects.

   The grid's port and the path of its relay key are read from
   $QUOR_GRID_STATE_DIR; the key is embedded, so the program trusts no
   relay that answers with another. The program gives the library a HOME
   of its own, so what it stores of the grid stays out of the user's. Exit status 0 when every step did what it should, else 1
   with the step on standard error. */

#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vexa-rpt/auto-transport/autotransport_api.h"

enum { echo_wait_seconds = 60, connect_timeout_seconds = 20 };

static const char payload[] = "sent by a C program";

static int failures = 0;

static void check(int ok, const char* step) {
  if (ok) return;
  fprintf(stderr, "autotransport_api_c_test: %s\n", step);
  ++failures;
}

/* What the connection's callbacks saw; they run on the library's threads. */
struct events {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int64_t channel;
  char received[sizeof payload];
  int32_t received_length;
  int other_channel;
  int broken;
};

static void on_received(void* user, int64_t channel, void* buffer) {
  struct events* e = user;
  pthread_mutex_lock(&e->mutex);
  if (channel != e->channel) {
    e->other_channel = 1;
  } else {
    const int32_t room = (int32_t)sizeof e->received - 1 - e->received_length;
    e->received_length += autotransport_netbuf_read(buffer, e->received + e->received_length, room);
    e->received[e->received_length] = '\0';
  }
  pthread_cond_broadcast(&e->changed);
  pthread_mutex_unlock(&e->mutex);
}

static void on_broken(void* user) {
  struct events* e = user;
  pthread_mutex_lock(&e->mutex);
  e->broken = 1;
  pthread_cond_broadcast(&e->changed);
  pthread_mutex_unlock(&e->mutex);
}

/* Waits, with a generous bound, until the whole payload has come back. */
static int wait_for_echo(struct events* e) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += echo_wait_seconds;
  pthread_mutex_lock(&e->mutex);
  int timed_out = 0;
  while (strcmp(e->received, payload) != 0 && !e->broken && !timed_out)
    timed_out = pthread_cond_timedwait(&e->changed, &e->mutex, &deadline) != 0;
  const int echoed = strcmp(e->received, payload) == 0;
  pthread_mutex_unlock(&e->mutex);
  return echoed;
}

/* The whole of a file of at most 64 KiB as a string to free; null when it
   cannot be read or is empty. */
static char* read_file(const char* path) {
  FILE* file = fopen(path, "r");
  if (!file) return NULL;
  char* text = calloc(1, 65536);
  if (text && fread(text, 1, 65535, file) == 0) {
    free(text);
    text = NULL;
  }
  fclose(file);
  return text;
}

/* A file of the fixture's folder, with its line end removed. */
static char* read_state(const char* name) {
  const char* folder = getenv("QUOR_GRID_STATE_DIR");
  char path[4096];
  if (!folder || snprintf(path, sizeof path, "%s/%s", folder, name) >= (int)sizeof path) return NULL;
  char* text = read_file(path);
  if (text) text[strcspn(text, "\n")] = '\0';
  return text;
}

static int read_grid_port(void) {
  char* text = read_state("port");
  const int port = text ? atoi(text) : 0;
  free(text);
  return port;
}

/* The raw parameter that embeds the relay's key: "key_cs=" and the
   certificate text, percent-encoded as the parameter text wants it. Null
   without a key. */
static char* relay_key_parameter(void) {
  char* path = read_state("relay_key");
  char* key = path ? read_file(path) : NULL;
  free(path);
  if (!key) return NULL;
  static const char prefix[] = "key_cs=";
  char* parameter = malloc(sizeof prefix + 3 * strlen(key));
  if (parameter) {
    strcpy(parameter, prefix);
    char* out = parameter + strlen(prefix);
    for (const unsigned char* at = (const unsigned char*)key; *at; ++at) {
      if ((*at >= 'A' && *at <= 'Z') || (*at >= 'a' && *at <= 'z') || (*at >= '0' && *at <= '9')) {
        *out++ = (char)*at;
      } else {
        out += sprintf(out, "%%%02X", *at);
      }
    }
    *out = '\0';
  }
  free(key);
  return parameter;
}

static int remove_entry(const char* path, const struct stat* status, int kind, struct FTW* walk) {
  (void)status;
  (void)kind;
  (void)walk;
  return remove(path);
}

/* Every entry point fails, and none crashes, while the runtime is not
   started. */
static void calls_before_startup(void) {
  check(autotransport_new() == NULL, "autotransport_new before start-up gave a handle");
  check(autotransport_netbuf_new("x", 1) == NULL, "autotransport_netbuf_new before start-up gave a buffer");
  check(autotransport_send(NULL, 2, NULL) == 0, "autotransport_send before start-up");
  check(autotransport_open_channel(NULL, "ECHO") == -1, "autotransport_open_channel before start-up");
  check(autotransport_connect(NULL, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL) == 0,
        "autotransport_connect before start-up");
  autotransport_tag(NULL, "ignored");
}

static void echo_through_the_grid(int port) {
  char target[64];
  snprintf(target, sizeof target, "127.0.0.1:%d", port);
  autotransport* handle = autotransport_new();
  check(handle != NULL, "autotransport_new");
  if (!handle) return;
  autotransport_tag(handle, "c99 ");
  autotransport_set_target(handle, target);
  autotransport_set_force_transport(handle, "direct");
  autotransport_set_no_read_options(handle, 1);
  char* key = relay_key_parameter();
  check(key != NULL, "no relay key in $QUOR_GRID_STATE_DIR");
  if (key) autotransport_set_raw_parameters(handle, key, (int32_t)strlen(key));
  free(key);

  struct events e;
  memset(&e, 0, sizeof e);
  pthread_mutex_init(&e.mutex, NULL);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&e.changed, &monotonic);
  pthread_condattr_destroy(&monotonic);
  e.channel = -1;

  const int32_t connected =
      autotransport_connect(handle, connect_timeout_seconds, &e, on_received, on_broken, NULL, NULL, NULL, NULL);
  check(connected == 1, "autotransport_connect to the grid");
  if (connected == 1) {
    const char* server = NULL;
    int32_t server_length = 0;
    check(autotransport_get_server(handle, &server, &server_length) == 1 && server_length == 13 &&
              memcmp(server, "local-grid-01", 13) == 0,
          "autotransport_get_server");

    const int64_t channel = autotransport_open_channel(handle, "ECHO");
    check(channel >= 0, "autotransport_open_channel");
    pthread_mutex_lock(&e.mutex);
    e.channel = channel;
    pthread_mutex_unlock(&e.mutex);

    void* buffer = autotransport_netbuf_new(payload, (int32_t)strlen(payload));
    check(autotransport_netbuf_size(buffer) == (int32_t)strlen(payload), "autotransport_netbuf_new");
    check(autotransport_send(handle, channel, buffer) == 1, "autotransport_send");
    check(wait_for_echo(&e), "the payload did not come back on its channel");

    autotransport_disconnect(handle);
    check(autotransport_send(handle, channel, buffer) == 0, "autotransport_send after autotransport_disconnect");
    autotransport_netbuf_free(buffer);
  }
  autotransport_delete(handle);

  pthread_mutex_lock(&e.mutex);
  check(!e.broken, "a connection the program ended was reported broken");
  check(!e.other_channel, "data arrived on a channel the program did not open");
  pthread_mutex_unlock(&e.mutex);
  pthread_cond_destroy(&e.changed);
  pthread_mutex_destroy(&e.mutex);
}

int main(void) {
  const int port = read_grid_port();
  if (port <= 0) {
    fprintf(stderr, "autotransport_api_c_test: no grid port in $QUOR_GRID_STATE_DIR\n");
    return 1;
  }
  const char* temporary = getenv("TMPDIR");
  char home[4096];
  snprintf(home, sizeof home, "%s/c99-home-XXXXXX", temporary && *temporary ? temporary : "/tmp");
  if (!mkdtemp(home) || setenv("HOME", home, 1) != 0) {
    fprintf(stderr, "autotransport_api_c_test: no home folder of its own\n");
    return 1;
  }

  calls_before_startup();
  check(autotransport_startup() == 1, "autotransport_startup");
  check(autotransport_startup() == 1, "a second autotransport_startup");
  echo_through_the_grid(port);

  nftw(home, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  return failures == 0 ? 0 : 1;
}
