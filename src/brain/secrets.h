// Inside the settings module: how load_cfg and save_cfg keep the secrets of the record.
#pragma once

#include "core/json.h"

namespace brain {

// After loading: a plain PIN becomes its hash; the token comes from its sealed file unless an
// older copy left it in the clear in config.json.
void open_secrets(core::Json& record);
// Before saving: seals the token into its file (only when it changed) and blanks it in the
// record. Throws when the sealed file cannot be written; config.json is then left as it was.
void seal_secrets(core::Json& record);
// True when config.json holds the token or the PIN in the clear (written by an older copy).
bool stored_in_clear();

}  // namespace brain
