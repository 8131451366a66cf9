// Checks a library image before it is selected: complete (the caller's length), an ELF shared
// object for the machine this service was built for (ARM on the unit, the host's under the
// simulator), `call_iotmain` defined among its dynamic symbols, and, when an update key is
// provisioned, a detached Ed25519 signature over the image's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The update key: 32 raw bytes or 64 hexadecimal characters (a line end may follow).
inline constexpr const char kUpdateKeyPath[] = "/iot/conf/update.pub";
inline constexpr size_t kUpdateKeySize = 32;
inline constexpr size_t kUpdateSigSize = 64;

// 1 when the key file exists and holds a key (into key); 0 when there is none; -1 when the file
// exists but does not hold a key (then every image is refused).
int ota_update_key(uint8_t key[kUpdateKeySize]);

// The ELF checks over len bytes in memory. 1 good; 0 with *why naming the refusal.
int ota_check_elf(const uint8_t* img, size_t len, const char** why);
// 1 when sig is a valid signature of img by key.
int ota_check_signature(const uint8_t* img, size_t len, const uint8_t sig[kUpdateSigSize],
                        const uint8_t key[kUpdateKeySize]);

// Whole verification of a library image in memory: ELF checks, then the signature when a key is
// provisioned (sig null: missing). 1 good; 0 with *why.
int ota_verify_image(const uint8_t* img, size_t len, const uint8_t* sig, const char** why);
// The same for a unit file (mapped read-only, never copied).
int ota_verify_file(const char* unit_path, const uint8_t* sig, const char** why);
