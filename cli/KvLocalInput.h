// kvnotify's local input: the token file, the message on standard input, and the files it is given.
// Nothing here waits on a FIFO or a device, or reads more than its limit.
#pragma once

#include <cstddef>
#include <string>

namespace kvcli {

/// Input that kvnotify refuses before anything is sent; Message says what and why.
struct TInputError {
  std::string Message;
};

inline constexpr std::size_t MaxTokenFileBytes = 64 * 1024;
inline constexpr std::size_t MaxStdinMessageBytes = 1024 * 1024;

/// The bytes of the token file at Path. Raises TInputError when it is missing, is not a regular file,
/// cannot be read or is over MaxTokenFileBytes.
std::string ReadTokenFile(const std::string& Path);

/// Standard input to its end. Raises TInputError when it brings over MaxStdinMessageBytes.
std::string ReadStandardInput();

/// Raises TInputError unless Path is a regular file that can be opened for reading. What names the
/// file in the message ("CA file").
void CheckRegularFile(const std::string& What, const std::string& Path);

/// As CheckRegularFile, except that nothing at Path is accepted (such an image file is left out).
void CheckRegularFileIfPresent(const std::string& What, const std::string& Path);

/// Raises TInputError naming the token store at Path when one is there but cannot be read: it is not a
/// regular file, cannot be opened, or is over its size limit. A store that is not there is no error.
void CheckTokenStore(const std::string& Path);

} // namespace kvcli
