// Checks an update image before it touches a flash or a library slot.
//
// Every image, when an update key is provisioned: a minisign signature (minisign.h) by that key
// whose trusted comment names the image's target and a version no lower than the highest
// installed for that target (update_state.h). The key is compiled in (a unit build, configured
// with IOT_UPDATE_KEY) or, without one, minisign's public-key file /iot/conf/update.pub (opt-in).
// Without a key images are taken unsigned, as before.
//
// A library image besides: complete (the caller's length), an ELF shared object for the machine
// this service was built for (ARM on the unit, the host's under the simulator), `call_iotmain`
// defined among its dynamic symbols.
#pragma once

#include <cstddef>
#include <cstdint>

#include "update/minisign.h"

inline constexpr const char kUpdateKeyPath[] = "/iot/conf/update.pub";
// A downloaded image's signature: the image's address with this suffix.
inline constexpr const char kSigSuffix[] = ".minisig";

// 1 with *key (the compiled-in key, else the key file); 0 when none is provisioned; -1 when the
// key file exists but holds no key (then every image is refused).
int ota_update_key(MinisignKey* key);

// What an accepted image was signed as (signed_image false: taken without a key).
struct UpdateCheck {
  bool signed_image = false;
  uint32_t version = 0;
};

// The signature check of an image in memory for target t. sig: the .minisig text (null:
// missing). 1 accepted (*out filled); 0 refused with *why.
int update_check_image(UpdateTarget t, const uint8_t* img, size_t len, const char* sig, size_t sig_len,
                       UpdateCheck* out, const char** why);
// The same for a unit file, its signature in the unit file sig_path (null or missing: unsigned).
int update_check_file(UpdateTarget t, const char* unit_path, const char* sig_path, UpdateCheck* out,
                      const char** why);
// After a successful install: a signed image's version becomes the target's floor. True when
// recorded (or nothing to record).
bool update_installed(UpdateTarget t, const UpdateCheck& c);

// The ELF checks over len bytes in memory. 1 good; 0 with *why naming the refusal.
int ota_check_elf(const uint8_t* img, size_t len, const char** why);

// A library image in memory: ELF checks, then update_check_image for the service. 1 / 0 with *why.
int ota_verify_image(const uint8_t* img, size_t len, const char* sig, size_t sig_len, UpdateCheck* out,
                     const char** why);
// The same for a unit file (mapped read-only, never copied) and its signature file.
int ota_verify_file(const char* unit_path, const char* sig_path, UpdateCheck* out, const char** why);
