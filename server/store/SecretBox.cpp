/*
 * Seals password properties before they are stored and opens them on reading, with a key read from
 * a file. load() makes the key file if asked, checks its mode and content, and builds the box that
 * seal() and open() use. The free functions apply a box only to properties that isSecretProperty
 * names, and pass values through when the box is null.
 */
#include "server/store/SecretBox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "server/core/Log.h"
#include "server/core/Properties.h"

namespace zarnexd {
namespace {
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64 = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

Error keyFailure(const std::string& path, const std::string& what)
{
    return fail(protocol::kInternalError, "the key file " + path + " " + what);
}

// A new key written to `path` (0600) unless a file is there already; a racing maker's key is kept.
Status makeKey(const std::string& path)
{
    std::array<unsigned char, SecretBox::kKeyBytes> key{};
    randombytes_buf(key.data(), key.size());
    char hex[SecretBox::kKeyBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
    sodium_memzero(key.data(), key.size());
    std::string text = std::string(hex) + "\n";
    sodium_memzero(hex, sizeof hex);
    // The key is written and synced under a temporary name and only then linked to its real one,
    // so `path` never shows a half-written key.
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open() is cut by the umask; fchmod sets exactly 0600.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
              ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    // Kept now because the close and unlink calls below may change errno.
    int e = errno;
    sodium_memzero(text.data(), text.size());
    if (fd >= 0)
        ::close(fd);
    // link() keeps a key another process made meanwhile: that one is read below.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        e = errno;
    }
    ::unlink(temp.c_str());
    if (!ok)
        return keyFailure(path, std::string("cannot be written: ") + std::strerror(e));
    return {};
}
} // namespace

// Wipes the key so that it does not linger in freed memory.
SecretBox::~SecretBox()
{
    sodium_memzero(key_.data(), key_.size());
}

Result<std::shared_ptr<const SecretBox>> SecretBox::load(const std::string& path, bool create)
{
    if (sodium_init() < 0)
        return keyFailure(path, "cannot be used: libsodium did not start");
    struct stat st {};
    // lstat sees a symbolic link itself, so a dangling link counts as present and no key is made;
    // the open below then refuses it through O_NOFOLLOW.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create)
            return keyFailure(path, std::string("cannot be read: ") + std::strerror(errno));
        // The new key is not taken from memory but read back below, so servers starting together
        // end up with whichever key was linked first.
        if (Status s = makeKey(path); !s)
            return s.error();
        log::info("made the key that seals job passwords", {{"path", path}});
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return keyFailure(path, std::string("cannot be read: ") + std::strerror(errno));
    char text[SecretBox::kKeyBytes * 2 + 2] = {};
    // fstat looks at the opened descriptor, so the mode checked next belongs to the file being
    // read, even if `path` was replaced after lstat.
    ssize_t n = ::fstat(fd, &st) == 0 ? ::read(fd, text, sizeof text) : -1;
    ::close(fd);
    // Any group or other permission bit refuses the key: 0640 leaves 040 under the mask, 0600
    // leaves 0.
    if ((st.st_mode & 077) != 0)
        return keyFailure(path, "can be read by other users; make it the server user's own (chmod 600 " + path + ")");
    std::array<unsigned char, kKeyBytes> key{};
    std::size_t got = 0;
    // The 64 digits may end the file or be followed by the newline makeKey writes; a 65th digit is
    // refused.
    const bool ok = n >= static_cast<ssize_t>(kKeyBytes * 2) &&
                    sodium_hex2bin(key.data(), key.size(), text, kKeyBytes * 2, nullptr, &got, nullptr) == 0 &&
                    got == kKeyBytes && (n == static_cast<ssize_t>(kKeyBytes * 2) || text[kKeyBytes * 2] == '\n');
    // Wiped before the result is looked at, so the failure path leaves no digits behind either.
    sodium_memzero(text, sizeof text);
    if (!ok)
        return keyFailure(path, "does not hold a key (64 hexadecimal digits)");
    auto box = std::make_shared<const SecretBox>(key);
    sodium_memzero(key.data(), key.size());
    return std::shared_ptr<const SecretBox>(std::move(box));
}

std::string SecretBox::seal(std::string_view name, std::string_view plain) const
{
    if (plain.empty())
        return {};
    // Layout is nonce, ciphertext, tag. An 8-byte password takes 24 + 8 + 16 = 48 bytes, which
    // become 64 base64 characters after the 5 of the prefix.
    std::vector<unsigned char> box(kNonce + plain.size() + kTag);
    randombytes_buf(box.data(), kNonce);
    unsigned long long length = 0;
    // The name goes in as associated data: it is not stored in the result, but open() must be
    // given the same one.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        box.data() + kNonce, &length, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(name.data()), name.size(), nullptr, box.data(), key_.data());
    std::string out(sodium_base64_encoded_len(box.size(), kBase64), '\0');
    sodium_bin2base64(out.data(), out.size(), box.data(), box.size(), kBase64);
    // The encoded length counts a terminating NUL, which is cut off here.
    out.resize(std::strlen(out.c_str()));
    return std::string(kPrefix) + out;
}

std::string SecretBox::open(std::string_view name, const std::string& stored) const
{
    if (!isSealed(stored))
        return stored;
    const std::string_view text = std::string_view(stored).substr(kPrefix.size());
    std::vector<unsigned char> box(text.size());
    std::size_t got = 0;
    // A clear value may happen to start with the prefix; if the rest is not base64 or is shorter
    // than nonce and tag, it is returned unchanged. The length test also keeps the subtraction
    // below from wrapping around.
    if (sodium_base642bin(box.data(), box.size(), text.data(), text.size(), nullptr, &got, nullptr, kBase64) != 0 ||
        got < kNonce + kTag)
        return stored;
    std::string plain(got - kNonce - kTag, '\0');
    unsigned long long length = 0;
    // Fails when the key, the name or any byte of the box differs from sealing time.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr, box.data() + kNonce, got - kNonce,
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), box.data(), key_.data()) != 0) {
        log::warning("a sealed password does not open with this server's key; it is kept as it is",
                     {{"property", std::string(name)}});
        return stored;
    }
    plain.resize(length);
    return plain;
}

std::string sealedValue(const SecretBox* box, std::string_view name, std::string_view value)
{
    if (!box || !isSecretProperty(name))
        return std::string(value);
    return box->seal(name, value);
}

std::string openedValue(const SecretBox* box, std::string_view name, const std::string& stored)
{
    if (!box || !isSecretProperty(name))
        return stored;
    return box->open(name, stored);
}

void sealSecrets(const SecretBox* box, Properties& props)
{
    for (auto& [name, value] : props)
        if (box && isSecretProperty(name))
            value = sealedValue(box, name, value);
}

void openSecrets(const SecretBox* box, Properties& props)
{
    for (auto& [name, value] : props)
        if (box && isSecretProperty(name))
            value = box->open(name, value);
}

} // namespace zarnexd
