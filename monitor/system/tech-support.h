// Support bundles: one tar archive holding the configuration store's copies,
// the system and application logs and a short description of the running
// software, built on request for the web page that sends it. At most five
// bundles exist; the oldest goes first.
#pragma once

#include <list>
#include <memory>
#include <string>

namespace zt::techSupport {

// One bundle. Its archive is a temporary file of the unit, readable by its
// owner only (it holds digests and secrets), and lives exactly as long as
// the record.
class Details {
 public:
  explicit Details(unsigned id);
  ~Details();
  Details(const Details&) = delete;
  Details& operator=(const Details&) = delete;

  // Builds the archive; the commands' own errors leave a smaller or empty
  // archive, which is still offered.
  bool BuildFile();

  unsigned Id() const { return id_; }
  // The archive, a path of the unit.
  const std::string& FileName() const { return file_; }

 private:
  const unsigned id_;
  const std::string file_;
};

class TechSupportManager {
 public:
  using details_list = std::list<std::unique_ptr<Details>>;

  TechSupportManager();
  TechSupportManager(const TechSupportManager&) = delete;
  TechSupportManager& operator=(const TechSupportManager&) = delete;

  // Builds a new bundle, first destroying the oldest when five exist; its
  // id on success.
  bool GenerateSupportFile(unsigned& id);
  // The bundle's archive, or empty when there is none with that id.
  std::string GetFileNameById(unsigned id) const;
  // Destroys the bundle and its archive; nothing when there is none.
  void Delete(unsigned id);
  details_list::iterator FindDetails(unsigned id);
  details_list::const_iterator FindDetails(unsigned id) const;

 private:
  // Oldest first.
  details_list details_;
  unsigned next_id_;
};

}  // namespace zt::techSupport
