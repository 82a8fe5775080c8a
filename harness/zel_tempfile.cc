// Temporary files: fresh unpredictable names under $TMPDIR (else /tmp).
#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "zeltest.h"

// An empty TMPDIR counts as unset. The returned pointer may point into the environment, so it must
// not be freed or written to.
const char* zel_temp_dir() {
  const char* dir = getenv("TMPDIR");
  return dir == nullptr || *dir == 0 ? "/tmp" : dir;
}

// Only makes up a name and creates no file. The path is malloc'ed and the caller frees it; on
// failure the result is null. The int is ignored.
char* create_tempname(int, const char* suffix) {
  if (suffix == nullptr) suffix = "";
  // A slash would move the file into another directory.
  if (strchr(suffix, '/') != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  const char* dir = zel_temp_dir();
  size_t dlen = strlen(dir);
  while (dlen > 1 && dir[dlen - 1] == '/') --dlen;

  // The suffix without the blanks of a padded number; anything but letters,
  // digits, '.', '-' and '_' becomes '_'.
  const char* s = suffix;
  while (*s == ' ' || *s == '\t') ++s;
  size_t slen = strlen(s);
  while (slen > 0 && (s[slen - 1] == ' ' || s[slen - 1] == '\t')) --slen;
  if (slen > 64) slen = 64;

  constexpr int kRandom = 12;
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  char rnd[kRandom];
  int have = 0;
  // Bytes from 248 up are dropped, so one round may yield fewer than twelve characters; the loop
  // then asks for more.
  while (have < kRandom) {
    unsigned char bytes[32];
    ssize_t r = getrandom(bytes, sizeof(bytes), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    for (ssize_t i = 0; i < r && have < kRandom; ++i) {
      if (bytes[i] < 248) rnd[have++] = alphabet[bytes[i] % 62];  // 248 = 4 x 62: no bias
    }
  }

  // Directory, slash, "kaltor.", suffix, dot, random part and terminator: "/tmp" with a suffix of
  // three takes 4+1+7+3+1+12+1 = 29. The root directory or an empty suffix uses one byte less.
  size_t total = dlen + 1 + 7 + slen + 1 + kRandom + 1;
  if (total > 4096) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  char* path = static_cast<char*>(malloc(total));
  if (path == nullptr) return nullptr;
  size_t n = 0;
  memcpy(path + n, dir, dlen);
  n += dlen;
  if (!(dlen == 1 && dir[0] == '/')) path[n++] = '/';
  memcpy(path + n, "kaltor.", 7);
  n += 7;
  for (size_t i = 0; i < slen; ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    path[n++] = ok ? c : '_';
  }
  if (slen > 0) path[n++] = '.';
  memcpy(path + n, rnd, kRandom);
  n += kRandom;
  path[n] = 0;
  return path;
}

// Returns 0, or -1 with errno set, as unlink does.
int delete_tempfile(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return unlink(path);
}
