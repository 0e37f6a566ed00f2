#pragma once
// Reading a process's CPU time and its threads' context switches from /proc, for the
// benchmark tools that measure idle cost.
#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace procfs {

inline std::string read_all(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fields of /proc/<pid>/stat after the command name: index 0 is the state, 1 the parent.
inline std::vector<std::string> stat_fields(int pid) {
  std::string s = read_all("/proc/" + std::to_string(pid) + "/stat");
  auto p = s.rfind(')');
  std::vector<std::string> out;
  if (p == std::string::npos) return out;
  std::istringstream is(s.substr(p + 2));
  for (std::string f; is >> f;) out.push_back(f);
  return out;
}

inline std::string comm_of(const std::string& proc_dir) {
  std::string c = read_all(proc_dir + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

inline std::string comm_of(int pid) { return comm_of("/proc/" + std::to_string(pid)); }

inline long status_value(const std::string& text, const char* key) {
  auto p = text.find(key);
  if (p == std::string::npos) return 0;
  return std::atol(text.c_str() + p + std::strlen(key));
}

struct Sample {
  long ticks = 0;                                                // utime + stime of all threads
  std::map<std::string, std::pair<std::string, long>> threads;  // tid → (name, voluntary + involuntary switches)
};

inline Sample sample(int pid) {
  Sample s;
  auto f = stat_fields(pid);
  if (f.size() > 12) s.ticks = std::atol(f[11].c_str()) + std::atol(f[12].c_str());
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = dir + "/" + e->d_name;
      std::string st = read_all(task + "/status");
      s.threads[e->d_name] = {comm_of(task), status_value(st, "voluntary_ctxt_switches:") +
                                                 status_value(st, "nonvoluntary_ctxt_switches:")};
    }
    closedir(d);
  }
  return s;
}

// Context switches between two samples, counted for the threads present in both.
inline long switches_between(const Sample& a, const Sample& b) {
  long n = 0;
  for (auto& [tid, later] : b.threads)
    if (auto it = a.threads.find(tid); it != a.threads.end()) n += later.second - it->second.second;
  return n;
}

}  // namespace procfs
