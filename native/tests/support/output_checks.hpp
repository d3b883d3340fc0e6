#pragma once
// Checks of the outputs that encryption and decryption make, shared by the in-process tests
// and those that run the fault driver: that no file is judged by its name.

#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

enum class Operation { Encrypt, Decrypt };

// One encryption or decryption of `path` (with the profile's password); whether it succeeded.
using RunOperation =
    std::function<bool(Operation op, const std::filesystem::path& path, bool overwrite)>;

// Files named like the program's hidden files, one of them encrypted and decrypted back under
// its own name, stay with their content while the files beside them are encrypted and
// decrypted, replacing or not. Uses `folder`, which must be empty.
void check_hidden_form_names_are_ordinary(const std::filesystem::path& folder,
                                          const RunOperation& run);

}  // namespace testing_support
