// The per-thread func_name slots, their registry (so that the time limit can
// say where every live thread is) and the trace that gives a thread back the
// name of the function it returns to.
#include <pthread.h>
#include <unistd.h>

#include <vector>

#include "harness/zel_internal.h"
#include "zeltest.h"

thread_local zel_func_name_slot func_name;

int zel_current_tid() { return static_cast<int>(gettid()); }

namespace {

// Registry of the live threads' func_name slots, for the time-limit report.
// Slots add and remove themselves under the mutex; the watchdog copies the
// list under it and reads each slot's value atomically. Never destroyed, so
// that threads ending during process exit still find it.
struct reg_entry {
  zel_func_name_slot* slot;
  int tid;
  int seq;
};
pthread_mutex_t g_reg_mutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<reg_entry>* g_reg = nullptr;
int g_reg_seq = 0;

// A child of fork must not find the registry locked by a thread that does
// not exist in it.
void reg_prepare() { pthread_mutex_lock(&g_reg_mutex); }
void reg_release() { pthread_mutex_unlock(&g_reg_mutex); }

int register_atfork() { return pthread_atfork(reg_prepare, reg_release, reg_release); }
const int g_atfork_done = register_atfork();

}  // namespace

zel_func_name_slot::zel_func_name_slot() {
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg == nullptr) g_reg = new std::vector<reg_entry>();
  g_reg->push_back(reg_entry{this, zel_current_tid(), ++g_reg_seq});
  pthread_mutex_unlock(&g_reg_mutex);
}

zel_func_name_slot::~zel_func_name_slot() {
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg != nullptr) {
    for (size_t i = 0; i < g_reg->size(); ++i) {
      if ((*g_reg)[i].slot == this) {
        (*g_reg)[i] = g_reg->back();
        g_reg->pop_back();
        break;
      }
    }
  }
  pthread_mutex_unlock(&g_reg_mutex);
}

int zel_registered_threads() {
  pthread_mutex_lock(&g_reg_mutex);
  int n = g_reg != nullptr ? static_cast<int>(g_reg->size()) : 0;
  pthread_mutex_unlock(&g_reg_mutex);
  return n;
}

std::vector<zel_live_thread> zel_live_threads() {
  std::vector<zel_live_thread> live;
  pthread_mutex_lock(&g_reg_mutex);
  if (g_reg != nullptr) {
    live.reserve(g_reg->size());
    for (const reg_entry& e : *g_reg) live.push_back(zel_live_thread{e.seq, e.tid, e.slot->get()});
  }
  pthread_mutex_unlock(&g_reg_mutex);
  return live;
}

// ---------------------------------------------------------------------------
// Trace: a per-thread stack of the names that trace_before saw, so that
// trace_after can give the thread back the name of the function it returns
// to. A path that leaves a function without its trace_after is absorbed: the
// stack is popped down to the entry of the current name when there is one.
namespace {
constexpr int kTraceDepth = 64;
thread_local const char* t_trace[kTraceDepth];
}  // namespace

void trace_before(int) {
  zel_func_name_slot& slot = func_name;
  int d = slot.depth;
  if (d < kTraceDepth) t_trace[d] = slot.get();
  slot.depth = d + 1;
}

void trace_after(int) {
  zel_func_name_slot& slot = func_name;
  int d = slot.depth;
  if (d <= 0) return;
  const char* cur = slot.get();
  int top = d < kTraceDepth ? d : kTraceDepth;
  int nd = d - 1;
  if (d <= kTraceDepth) {
    for (int i = top - 1; i >= 0; --i) {
      if (t_trace[i] == cur) {
        nd = i;
        break;
      }
    }
  }
  slot.depth = nd;
  if (nd > 0 && nd <= kTraceDepth) slot = t_trace[nd - 1];
}
