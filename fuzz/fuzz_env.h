// What every fuzz target sets up once per process: a private scratch
// folder and a quiet log.
#ifndef DODORUZAVE_FUZZ_FUZZ_ENV_H_
#define DODORUZAVE_FUZZ_FUZZ_ENV_H_

#include <cstddef>
#include <cstdint>
#include <string>

// A folder of the process's own under $TMPDIR (or /tmp), removed with
// everything in it at exit. The first call makes it and quiets the log:
// the components of this code base keep only critical lines, so that the
// fuzzer's time goes into the readers, not into formatting their
// complaints about broken input. Called from one thread.
const std::string& FuzzScratch();

// Writes `size` bytes to `name` in the scratch folder, readable and
// writable by this user only (the configuration reader refuses other
// files); the file's path. Aborts when the file cannot be written: a target
// that silently read nothing would report coverage of nothing.
std::string FuzzWriteFile(const std::string& name, const uint8_t* data, size_t size);
std::string FuzzWriteFile(const std::string& name, const std::string& bytes);

// Stops the target with a message when a property of the reader does not
// hold (a round trip that changes what was read): libFuzzer keeps the input.
void FuzzCheck(bool ok, const char* what);

#endif  // DODORUZAVE_FUZZ_FUZZ_ENV_H_
