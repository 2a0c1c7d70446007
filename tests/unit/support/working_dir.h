#pragma once

#include <filesystem>

namespace qvhub::test {

// Makes dir the working directory until the object goes out of scope.
class WorkingDir {
  public:
    explicit WorkingDir(const std::filesystem::path& dir)
        : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDir() { std::filesystem::current_path(saved_); }
    WorkingDir(const WorkingDir&) = delete;
    WorkingDir& operator=(const WorkingDir&) = delete;

  private:
    std::filesystem::path saved_;
};

}  // namespace qvhub::test
