// Messages: the text of a message (catalogue entry or printf format), which
// types the output level shows, and sending one record with one write call,
// so that lines of concurrent threads never interleave. Once the run is
// ending, the ending decides which records still go out (zel_ending.cc).
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "harness/zel_catalogue.h"
#include "harness/zel_internal.h"
#include "zeltest.h"

// The result never counts the terminating zero and is at most size - 1, even when the text was
// cut. The call reads values from ap, so afterwards the caller may only va_end it.
size_t zel_format_text(char* buf, size_t size, int number, va_list ap) {
  if (size == 0) return 0;
  buf[0] = 0;
  int r;
  if (number == 0) {
    const char* format = va_arg(ap, const char*);
    if (format == nullptr) {
      r = snprintf(buf, size, "(message without a format)");
    } else {
      r = vsnprintf(buf, size, format, ap);
    }
  } else {
    const zel_catalogue_entry* e = zel_catalogue_find(number);
    if (e == nullptr) {
      // Without the catalogue text the types of the values are unknown, so ap is left unread and
      // only the number is shown.
      r = snprintf(buf, size, "message %d (no catalogue text; its values are not shown)", number);
    } else {
      r = vsnprintf(buf, size, e->text, ap);
    }
  }
  if (r < 0) {
    r = snprintf(buf, size, "message %d (its text could not be formatted)", number);
  }
  size_t len = static_cast<size_t>(r);
  // snprintf and vsnprintf return the length the whole text would have had, so r can exceed what
  // buf holds.
  if (len >= size) {
    // Truncated: say so at the end.
    len = size - 1;
    // The four bytes copied are three dots and the terminating zero: with size 10 the dots go to
    // 6..8 and the zero to 9, which matches len 9. A buffer of 4 bytes or less is simply cut.
    if (size > 4) memcpy(buf + size - 4, "...", 4);
  }
  return len;
}

size_t zel_format_text_n(char* buf, size_t size, int number, ...) {
  va_list ap;
  va_start(ap, number);
  size_t n = zel_format_text(buf, size, number, ap);
  va_end(ap);
  return n;
}

bool zel_type_visible(int type) {
  int level = zel_state.level.load(std::memory_order_relaxed);
  if (type == ZEL_USAGE && zel_state.force_usage.load(std::memory_order_relaxed)) return true;
  switch (type) {
    case ZEL_ERROR:
    case ZEL_SETUP_ERROR: return true;
    case ZEL_NOTICE:
    case ZEL_INFO:
    case ZEL_USAGE: return level >= ZEL_LEVEL_DEFAULT;
    case ZEL_DEBUG: return level >= ZEL_LEVEL_DEBUG;
    default: return level >= ZEL_LEVEL_VERBOSE;  // markers and unknown types
  }
}

bool zel_debug_enabled() {
  return zel_state.level.load(std::memory_order_relaxed) >= ZEL_LEVEL_DEBUG;
}

int zel_set_output_fd(int fd) { return zel_state.out_fd.exchange(fd); }
void zel_set_level(zel_level level) { zel_state.level.store(level); }
int zel_output_fd() { return zel_state.out_fd.load(); }

zel_level zel_get_level() { return static_cast<zel_level>(zel_state.level.load()); }
void zel_set_json(bool json) { zel_state.form.store(json ? ZEL_FORM_JSON : ZEL_FORM_TEXT); }

void zel_write_out(const char* p, size_t n) {
  int fd = zel_state.out_fd.load(std::memory_order_relaxed);
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      // Interrupted before any byte was written: p and n are unchanged, so the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      // On any other error the rest of the record is dropped without a report. A closed pipe ends
      // here with EPIPE once SIGPIPE is ignored.
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

namespace {

// Whether a text ends with ':' (trailing blanks and newlines aside): a
// header that announces the next line of its thread.
bool announces_more(const char* text) {
  if (text == nullptr) return false;
  size_t len = strlen(text);
  while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r' || text[len - 1] == ' ')) --len;
  // The length check covers a text that is empty or only blanks. "CPU 3 reports: \n" gives true,
  // "a: b" false.
  return len > 0 && text[len - 1] == ':';
}

}  // namespace

std::atomic<zel_report_hook_fn> zel_report_hook{nullptr};

void zel_set_report_hook(zel_report_hook_fn hook) { zel_report_hook.store(hook); }

namespace {

// Besides both error types, a ZEL_INFO message counts when it has a number; one sent with its own
// format (number 0) does not.
bool reported_type(int type, int number) {
  return type == ZEL_ERROR || type == ZEL_SETUP_ERROR || (type == ZEL_INFO && number != 0);
}

void call_report_hook(int type, int number, const char* text) {
  if (!reported_type(type, number)) return;
  zel_report_hook_fn hook = zel_report_hook.load(std::memory_order_relaxed);
  // The hook runs on the sending thread and gets an empty string in place of a null text.
  if (hook != nullptr) hook(type, number, text != nullptr ? text : "");
}

// Whether a message that the level hides must still be formatted for the
// report hook.
bool hook_wants(int type, int number) {
  // The hook may be changed after this answer; call_report_hook loads it again and checks it for
  // null itself.
  return reported_type(type, number) && zel_report_hook.load(std::memory_order_relaxed) != nullptr;
}

}  // namespace

// Does not check the level; that is up to the callers. The report hook goes first because
// zel_write_record_out may not return once another thread is ending the run.
void zel_emit_text(int code, int type, const char* name, int number, const char* text) {
  call_report_hook(type, number, text);
  char rec[kZelRecordMax];
  size_t n = zel_build_record(rec, sizeof(rec), code, type, name, number, text);
  zel_write_record_out(rec, n, announces_more(text));
}

void zel_emit(int code, int type, const char* name, int number, ...) {
  va_list ap;
  va_start(ap, number);
  zel_vmessage(code, type, name, number, ap);
  va_end(ap);
}

void zel_notice(int number, ...) {
  // Stricter than zel_type_visible, which already shows ZEL_NOTICE at the default level.
  if (zel_state.level.load(std::memory_order_relaxed) < ZEL_LEVEL_VERBOSE) return;
  va_list ap;
  va_start(ap, number);
  char text[kZelTextMax];
  zel_format_text(text, sizeof(text), number, ap);
  va_end(ap);
  zel_emit_text(0, ZEL_NOTICE, test_name, number, text);
}

void zel_vmessage(int code, int type, const char* name, int number, va_list ap) {
  const bool visible = zel_type_visible(type);
  // Formatting is skipped only when nobody needs the text. Under -q a numbered ZEL_INFO message is
  // not written, yet it is still formatted if a report hook is set.
  if (!visible && !hook_wants(type, number)) return;
  // Formatting, the hook and the write may all change errno; the caller gets back the value it had
  // before the message.
  int saved = errno;
  char text[kZelTextMax];
  zel_format_text(text, sizeof(text), number, ap);
  // zel_emit_text calls the report hook itself, so the hook is called directly only for a hidden
  // message; doing both would report it twice.
  if (visible)
    zel_emit_text(code, type, name, number, text);
  else
    call_report_hook(type, number, text);
  errno = saved;
}

// The text is taken as it is, so a '%' in it has no special meaning.
void zel_message_text(int code, int type, const char* name, int number, const char* text) {
  if (!zel_type_visible(type)) {
    if (hook_wants(type, number)) call_report_hook(type, number, text);
    return;
  }
  int saved = errno;
  zel_emit_text(code, type, name, number, text);
  errno = saved;
}

void zel_message(int code, int type, const char* name, int number, ...) {
  va_list ap;
  va_start(ap, number);
  zel_vmessage(code, type, name, number, ap);
  va_end(ap);
}

// The number-0 form: the format comes as its own parameter.
void zel_printf(int code, int type, const char* name, const char* format, ...) {
  // No hook_wants check is needed here: with number 0 only the two error types are reported, and
  // those are visible at every level.
  if (!zel_type_visible(type)) return;
  int saved = errno;
  if (format == nullptr) format = "(message without a format)";
  va_list ap;
  va_start(ap, format);
  char text[kZelTextMax];
  int r = vsnprintf(text, sizeof(text), format, ap);
  va_end(ap);
  if (r < 0) {
    snprintf(text, sizeof(text), "(unprintable format \"%.200s\")", format);
  } else if (static_cast<size_t>(r) >= sizeof(text)) {
    // A text of 2999 characters still fits; from 3000 on the last three kept become dots. A cut
    // text therefore no longer ends with ':' and announces no further line.
    memcpy(text + sizeof(text) - 4, "...", 4);  // cut: say so
  }
  zel_emit_text(code, type, name, 0, text);
  errno = saved;
}
