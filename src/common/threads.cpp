/*
 * Starts POSIX threads with an optional name and stack size, either detached or joined by the
 * caller. The name and body travel to the new thread in a heap record that the thread itself
 * frees.
 */
#include "common/threads.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace vmr {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

// Takes ownership of the record first, so it is freed on this thread after the body returns.
void* thread_main(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

Result<pthread_t> start_thread(const std::string& name, size_t stack, std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Zero keeps the default stack size.
  if (stack) pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{name, std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno. No thread took the record, so
  // it is freed here.
  if (rc != 0) {
    delete start;
    return fail_text(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  return tid;
}
}  // namespace

Status spawn_thread(const std::string& name, std::function<void()> body) {
  auto r = start_thread(name, 0, std::move(body), true);
  if (!r) return fail(r.error());
  return {};
}

Status run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> body) {
  auto r = start_thread(name, stack_bytes, std::move(body), false);
  if (!r) return fail(r.error());
  // The wait lets the body refer to the caller's local variables.
  pthread_join(*r, nullptr);
  return {};
}

void set_current_thread_name(const std::string& name) {
  // Linux allows 16 bytes with the terminator and refuses longer names, so a 20-byte name keeps
  // its first 15 bytes.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

std::string current_thread_name() {
  char buf[32] = {0};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace vmr
