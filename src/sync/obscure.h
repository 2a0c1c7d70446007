#pragma once

// The obscured form of a network drive's password: what the mount ini file holds, what
// the settings store and the second mount program get, and what the mount program of the
// ini file reveals with the same published key. It hides the text from a glance, it does
// not protect it: the key is public.

#include <string>
#include <string_view>

#include "platform/error.h"

namespace qvhub::sync {

// 16 random bytes (the initial counter block) and the text under AES-256-CTR, in
// URL-safe base64 without padding.
Result<std::string> Obscure(std::string_view clear);
Result<std::string> Reveal(std::string_view obscured);

// The same, with a failure logged.
Result<std::string> EncryptKey(std::string_view clear);
Result<std::string> DecryptKey(std::string_view obscured);

// The obscuring of a given counter block (the random part of Obscure).
Result<std::string> ObscureWithBlock(std::string_view clear, std::string_view block);

}  // namespace qvhub::sync
