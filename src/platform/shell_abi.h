/* The C boundary between the executable and libquelt-shell.so. The executable loads the library
 * with dlopen only in desktop mode, so the relay modes never pay for GTK and WebKit; plain C types
 * keep the two sides free of each other's C++ runtime state. */
#ifndef QUELT_PLATFORM_SHELL_ABI_H
#define QUELT_PLATFORM_SHELL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bump on any change below; the loader refuses a library of another version. */
#define QUELT_SHELL_ABI_VERSION 3u
#define QUELT_SHELL_ENTRY_SYMBOL "quelt_shell_entry"

/* Results of the operations. Text that an operation hands out through a char** is malloc'd and
 * the caller frees it with free(). */
enum {
  QUELT_SHELL_OK = 0,
  QUELT_SHELL_NO_WINDOW = 1, /* no window with that label */
  QUELT_SHELL_FAILED = 2,    /* see the error text */
  QUELT_SHELL_NONE = 3,      /* cancelled dialog, empty clipboard */
  QUELT_SHELL_NO_LOOP = 4    /* the event loop does not run (not yet, or no more) */
};

enum { QUELT_WINDOW_EVENT_CLOSE_REQUESTED = 1, QUELT_WINDOW_EVENT_FOCUS = 2 };
enum { QUELT_WINDOW_SHOW = 1, QUELT_WINDOW_HIDE = 2, QUELT_WINDOW_UNMINIMISE = 3, QUELT_WINDOW_FOCUS = 4 };
enum { QUELT_PICK_FOLDER = 1, QUELT_PICK_FILE = 2, QUELT_PICK_SAVE = 3 };

/* One call of the page, owned by the shell until the host answers it. */
typedef struct QueltShellCall QueltShellCall;

/* The host's side. Every callback runs on the UI thread and must not block it. */
typedef struct {
  void* ctx;
  /* A call of the page's invoke(name, args). `args` is the JSON text of the arguments, or with
   * `args_are_bytes` the base64 text of a raw byte payload. The host answers exactly once, from
   * any thread, through QueltShellOps.answer. */
  void (*invoke)(void* ctx, QueltShellCall* call, const char* window_label, const char* name,
                 const char* args, size_t args_len, int args_are_bytes);
  /* Once, when the event loop starts, before the main window exists. NULL, or an error text
   * (malloc'd) that ends the run. */
  char* (*setup)(void* ctx);
  /* The close itself is always prevented; the host decides what it means. */
  void (*window_event)(void* ctx, const char* window_label, int kind, int focused);
  void (*second_instance)(void* ctx, const char* const* argv, size_t argc, const char* cwd);
  /* A file of the embedded front end by the path of its request ("/assets/a.js"). 1 and the file
   * (bytes valid until the process ends), 0 when there is none. */
  int (*asset)(void* ctx, const char* uri_path, const unsigned char** data, size_t* size,
               const char** mime);
  void (*tray_menu)(void* ctx, const char* item_id);
  /* A main-frame navigation of a child web view, with its destination; never held up. */
  void (*navigation)(void* ctx, const char* child_label, const char* url);
  /* A child-holding window's new inner size in pixels. */
  void (*resized)(void* ctx, const char* window_label, uint32_t pixel_width, uint32_t pixel_height);
  /* A console text beginning with "__QUELT_" of an outside child page (the picker's messages:
   * the engine offers no DevTools endpoint). */
  void (*console_text)(void* ctx, const char* child_label, const char* text);
} QueltShellHost;

typedef struct {
  const char* app_id;
  const char* window_label;
  const char* window_title;
  int width, height, min_width, min_height;
  const char* start_path; /* below the app origin: "index.html" */
  const char* const* argv;
  size_t argc;
} QueltShellConfig;

/* The shell's side. Apart from run, every operation may be called from any thread. */
typedef struct {
  uint32_t abi_version;
  /* Runs the toolkit on the calling thread until the loop ends; the loop's exit code. A second
   * launch hands its arguments to the running instance and returns 0 at once. A toolkit that
   * cannot start, or a failed setup: -1 and *error. */
  int (*run)(const QueltShellConfig* config, const QueltShellHost* host, char** error);
  /* Queues a UI event for the app pages; never waits. QUELT_SHELL_OK or QUELT_SHELL_NO_LOOP. */
  int (*emit)(const char* name, const char* payload, size_t payload_len);
  /* The one answer of a call: the settlement text that the page's bridge reads. Consumes call. */
  void (*answer)(QueltShellCall* call, const char* text, size_t text_len);
  int (*has_window)(const char* label);
  int (*window_op)(const char* label, int op);
  int (*window_focused)(const char* label); /* 1 when focused */
  int (*exit_loop)(int code);
  int (*create_tray)(const char* tooltip, const char* const* ids, const char* const* texts,
                     size_t count, char** error);
  int (*notify)(const char* title, const char* body, char** error);
  /* Blocks until answered. filter_patterns: extensions separated by ';' ("md;txt"). */
  int (*pick)(int kind, const char* title, const char* start_folder, const char* suggested_name,
              const char* const* filter_names, const char* const* filter_patterns,
              size_t filter_count, char** path);
  int (*confirm)(const char* title, const char* text, const char* confirm_label,
                 const char* cancel_label); /* 1 for the confirm button */
  int (*clipboard_write_text)(const char* text, size_t len, char** error);
  int (*clipboard_read_text)(char** text, size_t* len, char** error);
  int (*clipboard_read_image)(unsigned char** rgba, uint32_t* width, uint32_t* height,
                              char** error);
  /* The window as shown now, written as a PNG file; for manual checks and the smoke test. */
  int (*snapshot)(const char* label, const char* png_path, char** error);

  /* ---- Windows holding child web views (the preview). Sizes and places in logical units. ---- */
  /* The primary monitor, else the first: pixels and scale. QUELT_SHELL_NONE without one. */
  int (*primary_monitor)(uint32_t* pixel_width, uint32_t* pixel_height, double* scale);
  /* Built and shown, with no children; its close requests reach window_event. */
  int (*create_window)(const char* label, const char* title, double width, double height,
                       double min_width, double min_height, char** error);
  int (*destroy_window)(const char* label);
  /* A child web view: `app_page` below the app origin (with the bridge, calling as
   * `child_label`, hearing only the preview's refresh event), or else `url` (no bridge, no
   * events); its navigations reach host.navigation. */
  int (*add_child)(const char* window_label, const char* child_label, const char* app_page,
                   const char* url, double x, double y, double width, double height, char** error);
  /* These three are queued on the UI thread and never wait: QUELT_SHELL_OK or _NO_LOOP. */
  int (*place_child)(const char* child_label, double x, double y, double width, double height);
  int (*evaluate)(const char* child_label, const char* script, size_t script_len);
  int (*post_window_op)(const char* label, int op);
  int (*inner_size)(const char* window_label, uint32_t* pixel_width, uint32_t* pixel_height,
                    double* scale);
  int (*child_scale)(const char* child_label, double* scale);
  /* The PNG of a part of an outside child page: the clip in CSS pixels of the document, at
   * `scale` device pixels per CSS pixel. Queued; `done` runs once on the UI thread with the bytes
   * (valid during the call) or an error text. QUELT_SHELL_OK or _NO_LOOP (then `done` never runs). */
  int (*snapshot_child)(const char* child_label, double x, double y, double width, double height, double scale,
                        void (*done)(void* ctx, const unsigned char* png, size_t png_len, const char* error),
                        void* ctx);
} QueltShellOps;

typedef const QueltShellOps* (*QueltShellEntry)(void);

#ifdef __cplusplus
}
#endif

#endif /* QUELT_PLATFORM_SHELL_ABI_H */
