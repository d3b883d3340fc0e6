#include "support/output_checks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_folder.hpp"

namespace testing_support {

namespace fs = std::filesystem;

void check_hidden_form_names_are_ordinary(const fs::path& folder, const RunOperation& run) {
  const std::string own = ".brimsafe-0123456789abcdef", neighbour = ".brimsafe-fedcba9876543210.tmp";
  const std::string own_content = "the user's own file", neighbour_content = "another of the user's";
  struct Step {
    Operation op;
    std::string input;
    std::vector<fs::path> after;  // the folder's names, sorted
  };
  // The file encrypted under the hidden form's stem comes back under its own name.
  const std::vector<Step> steps = {
      {Operation::Encrypt, "letter.txt", {own + ".tmp", neighbour, "letter.brim"}},
      {Operation::Encrypt, own + ".tmp", {own + ".brim", neighbour, "letter.brim"}},
      {Operation::Decrypt, "letter.brim", {own + ".brim", neighbour, "letter.txt"}},
      {Operation::Decrypt, own + ".brim", {own + ".tmp", neighbour, "letter.txt"}},
      {Operation::Encrypt, "letter.txt", {own + ".tmp", neighbour, "letter.brim"}},
  };
  for (const bool overwrite : {false, true}) {
    for (const auto& name : listing(folder)) fs::remove(folder / name);
    write_file(folder / (own + ".tmp"), own_content);
    write_file(folder / neighbour, neighbour_content);
    write_file(folder / "letter.txt", "a letter");
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(n++) + (overwrite ? ", replacing" : ""));
      ASSERT_TRUE(run(s.op, folder / s.input, overwrite)) << s.input;
      EXPECT_EQ(listing(folder), s.after);
      EXPECT_EQ(read_file(folder / neighbour), neighbour_content);
    }
    EXPECT_EQ(read_file(folder / (own + ".tmp")), own_content);
  }
}

}  // namespace testing_support
