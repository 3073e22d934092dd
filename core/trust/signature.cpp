/*
 * Three tools for signed updates: strict base64, SHA-256 over data that arrives in pieces, and
 * Ed25519 signing and checking through libsodium. A hash begins on the caller's thread and moves
 * to a worker once the input passes 256 KiB; from then on full blocks travel through a bounded
 * queue and their emptied buffers come back for reuse. `FinishHex` joins the worker before it
 * touches the engine, so the engine has one user at a time. Keys enter as base64 text and pass
 * through the same strict decoder as signatures.
 */
#include "trust/signature.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ascii.h"
#include "files/random_access.h"
#include "messages.h"
#include "platform/sha256_engine.h"

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    const std::size_t at = kBase64Alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// libsodium picks its implementations once; every entry point asks first.
bool SodiumReady() {
    // `sodium_init` returns 1 when the library was already started, so only a negative value is a
    // failure. The static runs it once even with several threads calling, and a failure is
    // remembered for the life of the process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char* Bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0U;
            group = (group << 8) | byte;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // A group of `count` bytes fills `count` + 1 characters and "=" fills the rest. The
            // single byte "M" (0x4D) gives group 0x4D0000, sextets 19 and 16, and so "TQ==".
            text += k <= count ? kBase64Alphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return text;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::string_view quad = text.substr(i, 4);
        // Padding only at the very end: "xx==" or "xxx=".
        std::size_t padding = 0;
        if (last && quad[3] == '=') {
            padding = quad[2] == '=' ? 2 : 1;
        }
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // A "=" anywhere but in the counted padding is looked up like other characters, is not
            // in the alphabet and fails; "A===" is refused at its second character.
            const int value = k < 4 - padding ? Base64Value(quad[k]) : 0;
            if (value < 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        // For "TR==" the padding is 2, so the low 16 bits must be zero; "R" is 17 and leaves
        // 0x1000 there, which refuses it. Without this "TR==" and "TQ==" would both decode to "M".
        const std::size_t count = 3 - padding;
        // The bits the padding leaves unused must be zero.
        if ((group & ((1U << (8 * padding)) - 1)) != 0) {
            return std::nullopt;
        }
        for (std::size_t k = 0; k < count; ++k) {
            bytes += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
        }
    }
    return bytes;
}

// Short inputs (documents, small files) are hashed where they arrive: a thread would cost more.
// Past this the copy to the thread costs a fifth of the hash it takes off the caller's thread.
constexpr std::size_t kBackgroundFrom = 256 << 10;
// The thread takes blocks, so handing over costs one wake-up per block, not per piece; a caller
// faster than the hash waits once this many are queued, which bounds the memory.
constexpr std::size_t kBlock = 256 << 10;
// Four blocks of 256 KiB are 1 MiB waiting. A block from `AddBlock` counts as one whatever its
// size.
constexpr std::size_t kQueuedBlocks = 4;

// Shared by one calling thread and at most one worker. `mutex` guards `full`, `spare`, `ending`
// and `dropping` while the worker runs; `filling` belongs to the caller alone.
struct TSha256::TState {
    TSha256Engine engine;
    // Counts the bytes hashed before a worker starts, only to decide when to start one; it is not
    // the total length.
    std::uint64_t added = 0;
    // The hash thread owns `engine` from its start until it is joined.
    std::thread worker;
    std::vector<char> filling;
    std::mutex mutex;
    // Both sides wait on this one condition, the caller for room and the worker for blocks, hence
    // `notify_all`.
    std::condition_variable changed;
    std::deque<std::vector<char>> full;
    std::vector<std::vector<char>> spare;
    bool ending = false;
    bool dropping = false;

    TState() = default;
    TState(const TState&) = delete;
    TState& operator=(const TState&) = delete;
    // Destroying a joinable `std::thread` ends the program, so the worker is always joined; queued
    // blocks are dropped because nobody will ask for their hash.
    ~TState() { Join(/*drop=*/true); }

    void Add(const char* data, std::size_t size) {
        // Pieces of 200 KiB and then 100 KiB: the first is hashed here, the second would make 300
        // KiB and starts the worker. From then on even a tiny piece must be queued, or it would
        // overtake earlier bytes.
        if (!worker.joinable() && added + size <= kBackgroundFrom) {
            engine.Add(data, size);
            added += size;
            return;
        }
        if (!worker.joinable() && !StartWorker()) {
            engine.Add(data, size);
            return;
        }
        while (size > 0) {
            // `filling` is handed over the moment it is full, so it is shorter than `kBlock` here
            // and the subtraction cannot wrap.
            const std::size_t take = std::min(size, kBlock - filling.size());
            filling.insert(filling.end(), data, data + take);
            data += take;
            size -= take;
            if (filling.size() == kBlock) {
                HandOver();
            }
        }
    }

    // A whole block goes to the thread as it is: its buffer is queued, and the caller gets an
    // empty one to fill again.
    void AddBlock(std::vector<char>& block) {
        // `StartWorker` is reached only when no worker runs and the limit is passed.
        if (!worker.joinable() && (added + block.size() <= kBackgroundFrom || !StartWorker())) {
            Add(block.data(), block.size());
            block.clear();
            return;
        }
        if (!filling.empty()) {
            HandOver();  // what came in pieces before goes first
        }
        // `filling` is empty by now, so the swap queues the caller's bytes without a copy and
        // leaves the caller an empty buffer.
        std::swap(filling, block);
        HandOver();
        block.clear();
    }

    bool StartWorker() {
        try {
            // The thread keeps `this`, so a `TState` must stay at its address; moving a `TSha256`
            // moves only the pointer to it.
            worker = std::thread([this] { Work(); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller's thread hashes instead, as for short inputs.
            return false;
        }
        filling.reserve(kBlock);
        return true;
    }

    void HandOver() {
        std::unique_lock lock(mutex);
        // Blocks the caller until the worker takes a block off a full queue.
        changed.wait(lock, [&] { return full.size() < kQueuedBlocks; });
        full.push_back(std::move(filling));
        filling = spare.empty() ? std::vector<char>() : std::move(spare.back());
        if (!spare.empty()) {
            spare.pop_back();
        }
        filling.clear();
        filling.reserve(kBlock);
        changed.notify_all();
    }

    void Work() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return !full.empty() || ending; });
            // `ending` alone lets the worker empty the queue first; `dropping` stops it with
            // blocks still queued.
            if (full.empty() || dropping) {
                return;
            }
            std::vector<char> block = std::move(full.front());
            full.pop_front();
            // Hashing runs unlocked so that the caller can queue more meanwhile.
            lock.unlock();
            engine.Add(block.data(), block.size());
            lock.lock();
            spare.push_back(std::move(block));
            changed.notify_all();
        }
    }

    // Waits until the thread has hashed everything added, or, with `drop`, until it stops.
    void Join(bool drop) {
        if (!worker.joinable()) {
            return;
        }
        // The last block is usually partly filled and would otherwise be missing from the digest.
        if (!drop && !filling.empty()) {
            HandOver();
        }
        {
            std::lock_guard lock(mutex);
            ending = true;
            dropping = drop;
        }
        changed.notify_all();
        worker.join();
        // The worker is gone, so no lock is needed. Clearing the flags lets the next input start a
        // new worker.
        full.clear();
        filling.clear();
        ending = false;
        dropping = false;
    }
};

TSha256::TSha256() : state_(std::make_unique<TState>()) {}
TSha256::~TSha256() = default;
TSha256::TSha256(TSha256&&) noexcept = default;
TSha256& TSha256::operator=(TSha256&&) noexcept = default;

void TSha256::Add(const void* data, std::size_t size) {
    if (size > 0) {
        state_->Add(static_cast<const char*>(data), size);
    }
}

void TSha256::AddBlock(std::vector<char>& block) {
    if (!block.empty()) {
        state_->AddBlock(block);
    }
}

std::string TSha256::FinishHex() {
    // Must come before `FinishInto`: until the join the worker may still be feeding the engine.
    state_->Join(/*drop=*/false);
    state_->added = 0;
    std::array<unsigned char, 32> digest{};
    if (!state_->engine.FinishInto(digest)) {
        return {};
    }
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * digest.size());
    for (const unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0F];
    }
    return hex;
}

std::string Sha256Hex(std::string_view bytes) {
    TSha256 hash;
    hash.Add(bytes);
    return hash.FinishHex();
}

TResultOf<std::string> Sha256Of(const TFileBytes& file) {
    // Pieces of a size that keeps the hash's thread busy without holding the whole file.
    constexpr std::size_t kPiece = 1 << 20;
    TSha256 hash;
    // An empty file skips the loop and gets the hash of no bytes. A full first piece of 1 MiB
    // already passes the limit and starts the worker.
    for (std::uint64_t offset = 0; offset < file.Size();) {
        const std::size_t length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, file.Size() - offset));
        const std::optional<TBytes> bytes = file.ReadAt(offset, length);
        if (!bytes) {
            return TStepResult::Failed("hash", "the file cannot be read");
        }
        hash.Add(bytes->data(), bytes->size());
        offset += length;
    }
    return hash.FinishHex();
}

std::optional<TSigningKeyPair> GenerateSigningKeyPair() {
    static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES);
    static_assert(kSecretKeyBytes == crypto_sign_SECRETKEYBYTES);
    TSigningKeyPair pair;
    if (!SodiumReady() || crypto_sign_keypair(pair.publicKey.data(), pair.secretKey.data()) != 0) {
        return std::nullopt;
    }
    return pair;
}

std::string SignDetached(const TSecretKey& secretKey, std::string_view message) {
    static_assert(kSignatureBytes == crypto_sign_BYTES);
    std::string signature(kSignatureBytes, '\0');
    if (!SodiumReady() ||
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             Bytes(message), message.size(), secretKey.data()) != 0) {
        return {};
    }
    return signature;
}

bool VerifyDetached(const std::vector<TPublicKey>& keys, std::string_view message,
                    std::string_view signature) {
    // libsodium takes the signature without a length and reads 64 bytes, so the size is checked
    // first. An empty key list accepts nothing.
    if (signature.size() != kSignatureBytes || !SodiumReady()) {
        return false;
    }
    return std::any_of(keys.begin(), keys.end(), [&](const TPublicKey& key) {
        return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(),
                                           key.data()) == 0;
    });
}

std::string PublicKeyText(const TPublicKey& key) {
    return EncodeBase64(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::optional<TPublicKey> ReadPublicKey(std::string_view text) {
    const std::optional<std::string> bytes = DecodeBase64(text);
    // The length must be exact before the copy into the fixed array.
    if (!bytes || bytes->size() != kPublicKeyBytes) {
        return std::nullopt;
    }
    TPublicKey key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

TResultOf<TSigningKeys> ParseSigningKeys(std::string_view setting) {
    TSigningKeys result;
    if (setting.empty()) {
        return result;
    }
    int position = 0;
    while (true) {
        ++position;
        const std::size_t comma = setting.find(',');
        const std::optional<TPublicKey> key =
            ReadPublicKey(TrimBlanksAndTabs(setting.substr(0, comma)));
        // An empty entry decodes to no bytes and fails here too, so a trailing comma after one key
        // is reported as key 2. One bad key discards the whole list.
        if (!key) {
            const std::string at = std::to_string(position);
            return TStepResult::Failed("keys",
                                       "The update signing keys of this build are "
                                       "malformed: key " +
                                           at + " is not base64 of 32 bytes")
                .ForUser(msg::MalformedSigningKeysReason(at));
        }
        result.keys.push_back(*key);
        if (comma == std::string_view::npos) {
            return result;
        }
        setting.remove_prefix(comma + 1);
    }
}
