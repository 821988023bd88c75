#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Reports of changes to the files of watched folders, so that a scan need
// not look at every file to learn that nothing changed: inotify on Linux;
// none elsewhere, where every scan walks the folders.
namespace corvantis::folder_watch {

class Watch {
 public:
  // What changed since the last look.
  struct News {
    bool walk = false;                // only a full walk can tell (lost reports, folders come or gone)
    std::vector<std::string> fresh;   // files written to, touched or put in place
    std::vector<std::string> forget;  // files whose earlier reading no longer holds: gone or replaced
  };

  // Reports on the files whose name `wanted` accepts; none where the system
  // refuses one or has no reports.
  static std::unique_ptr<Watch> open(bool (*wanted)(std::string_view name));
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Starts watching one folder; false when refused for a reason other than
  // the folder having gone (e.g. the limit of watches). A root folder may be
  // a link; the folders under it are watched only as themselves.
  bool add(const std::string& dir, bool root = false);

  News read();

 private:
  Watch(int fd, bool (*wanted)(std::string_view));
  int fd_;
  [[maybe_unused]] bool (*wanted_)(std::string_view);  // read where the system reports changes
  std::mutex lock_;
  std::unordered_map<int, std::string> dirs_;
};

}  // namespace corvantis::folder_watch
