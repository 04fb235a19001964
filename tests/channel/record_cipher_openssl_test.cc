// The cipher against OpenSSL's AES, where OpenSSL is at hand (not in the Windows cross build).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "server/channel/record_cipher.h"

namespace pelmora {
namespace {

TEST(RecordCipherTest, AgreesWithOpenSsl) {
  std::mt19937 random(20261215);
  auto fill = [&random](uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(random());
  };
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  for (int trial = 0; trial < 3000; ++trial) {
    uint8_t key[16], blocks[64], ours[64], theirs[64 + 16];
    fill(key, sizeof key);
    fill(blocks, sizeof blocks);
    RecordCipher cipher;
    cipher.SetKey(key, 128);
    std::copy(blocks, blocks + 64, ours);
    cipher.EncipherBuffer(ours, 64);
    int length = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key, nullptr), 1);
    EVP_CIPHER_CTX_set_padding(context, 0);
    ASSERT_EQ(EVP_EncryptUpdate(context, theirs, &length, blocks, 64), 1);
    ASSERT_EQ(length, 64);
    ASSERT_EQ(std::vector<uint8_t>(ours, ours + 64), std::vector<uint8_t>(theirs, theirs + 64))
        << "trial " << trial;
    cipher.DecipherBuffer(ours, 64);
    ASSERT_EQ(std::vector<uint8_t>(ours, ours + 64), std::vector<uint8_t>(blocks, blocks + 64));
  }
  EVP_CIPHER_CTX_free(context);
}

}  // namespace
}  // namespace pelmora
