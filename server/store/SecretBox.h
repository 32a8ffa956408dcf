#pragma once
// Job passwords at rest: sealed with a key kept outside the store (XChaCha20-Poly1305, a random nonce per
// value, the property's name bound to it), so a copy of the store file alone gives none of them away.
#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "server/core/Result.h"
#include "server/store/Store.h"

namespace zarnexd {

class SecretBox {
public:
    static constexpr std::size_t kKeyBytes = 32;
    // What a sealed value starts with; any other stored value is one written in clear.
    static constexpr std::string_view kPrefix = "$zx1$";

    explicit SecretBox(const std::array<unsigned char, kKeyBytes>& key) : key_(key) {}
    SecretBox(const SecretBox&) = delete;
    SecretBox& operator=(const SecretBox&) = delete;
    ~SecretBox();

    // The key in the file at `path` (64 hex digits), made (mode 0600) when there is none and `create`.
    // Refused when the file can be read by other users than its owner, or does not hold a key.
    static Result<std::shared_ptr<const SecretBox>> load(const std::string& path, bool create);

    // `plain` sealed for the property `name`; an empty value stays empty.
    std::string seal(std::string_view name, std::string_view plain) const;
    // The value `stored` for `name` as it was given: a sealed one opened, a clear one as it is. A sealed value
    // this key cannot open (another server's key) is answered as stored, so writing it back loses nothing.
    std::string open(std::string_view name, const std::string& stored) const;
    // Whether `stored` is a sealed value.
    static bool isSealed(std::string_view stored) { return stored.starts_with(kPrefix); }

private:
    std::array<unsigned char, kKeyBytes> key_;
};

// The backends' side of it. With no box (nullptr) every value is kept and given back as it is.
// The password properties of `props` sealed, in place.
void sealSecrets(const SecretBox* box, Properties& props);
// The password properties of `props` opened, in place.
void openSecrets(const SecretBox* box, Properties& props);
// One value of the property `name`, sealed or opened when it is a password.
std::string sealedValue(const SecretBox* box, std::string_view name, std::string_view value);
std::string openedValue(const SecretBox* box, std::string_view name, const std::string& stored);

} // namespace zarnexd
