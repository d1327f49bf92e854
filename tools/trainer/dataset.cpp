/*
 * Replays packed game files on the engine's board and turns their quiet, check-free positions into
 * compact TrainPos records. Each record's head is first rebuilt as a FEN from its occupancy
 * bitboard and nibble-packed pieces, and checked, before the board is set from it. Whole games go
 * to training or validation by a seeded hash of a running game number; because callers pass that
 * number in by reference, the split depends on the order files are read. The file also fits and
 * applies a sigmoid score scale, turns positions back into FENs and expands them into bucketed
 * network input indices.
 */
#include "dataset.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "board.h"
#include "datagen.h"
#include "movegen.h"
#include "nnue.h"

namespace TRAINER {

namespace {

// A SplitMix64-style finalizer: a golden-ratio increment, then two xor-shift-multiply rounds, so
// consecutive game numbers give unrelated outputs.
uint64_t Mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Nibble k sits in byte k / 2, in the low half for even k and the high half for odd k; k = 3 reads
// the top four bits of byte 1.
int Nibble(const uint8_t* packed, int k) { return (packed[k / 2] >> (4 * (k & 1))) & 15; }

// Never returns; the offset is where the failing record's head starts, not where the fault was
// found.
[[noreturn]] void Fail(const std::string& name, std::size_t offset, const std::string& reason) {
    throw DataError(name + ": " + reason + " (record at byte " + std::to_string(offset) + ")");
}

// The head's position as a FEN, or "" with reason set when the head is malformed.
std::string HeadFen(const DATAGEN::PackedBoard& head, std::string& reason) {
    // A zero byte marks an empty square for PlacementField.
    char squares[64];
    std::memset(squares, 0, sizeof squares);
    const int count = std::popcount(head.occupancy);
    if (count > 32) {
        reason = "more than 32 pieces";
        return "";
    }
    std::string castling;
    uint64_t occ = head.occupancy;
    // The k-th set bit of the occupancy, counted from square 0 upward, pairs with the k-th nibble.
    for (int k = 0; occ; ++k) {
        const int sq = std::countr_zero(occ);
        occ &= occ - 1;
        const int code = Nibble(head.packedPieces, k);
        const int colour = code >> 3, kind = code & 7;
        if (kind == 7) {
            reason = "piece code " + std::to_string(code);
            return "";
        }
        // An unmoved rook encodes a castling right, so it must stand on its own side's corner: a
        // White one on 7 gives K, a Black one on 56 gives q, and a White one on 56 is rejected.
        if (kind == DATAGEN::UNMOVED_ROOK) {
            const char* right = sq == 7 ? "K" : sq == 0 ? "Q" : sq == 63 ? "k" : sq == 56 ? "q" : nullptr;
            if (!right || (sq < 8) != (colour == 0)) {
                reason = "unmoved rook off its corner";
                return "";
            }
            castling += right;
        }
        // PIECE_LETTERS is indexed by 2 * type + colour; an unmoved rook prints as a plain rook.
        squares[sq] = PIECE_LETTERS[2 * (kind == DATAGEN::UNMOVED_ROOK ? ROOK : kind) + colour];
    }
    // Nibbles past the last occupied square must be zero.
    for (int k = count; k < 32; ++k)
        if (Nibble(head.packedPieces, k)) {
            reason = "piece codes beyond the last piece";
            return "";
        }
    // KQkq order for the FEN.
    std::string rights;
    // Rights are collected in square order, so White's Q comes before K; this puts them in FEN
    // order.
    for (const char c : {'K', 'Q', 'k', 'q'})
        if (castling.find(c) != std::string::npos) rights += c;

    std::string fen = PlacementField(squares);
    // The low seven bits hold the en-passant square, with 64 meaning none; the top bit is the side
    // to move.
    const int ep = head.stmEp & 127;
    if (ep > 64) {
        reason = "en-passant square " + std::to_string(ep);
        return "";
    }
    fen += (head.stmEp >> 7) ? " b " : " w ";
    fen += rights.empty() ? "-" : rights;
    fen += ' ';
    fen += ep == 64 ? "-" : squareCoords[ep];
    // FEN needs a fullmove number of at least 1, so a stored 0 is written as 1.
    fen += ' ' + std::to_string(head.halfmoveClock) + ' ' + std::to_string(std::max<int>(1, head.fullmoveNumber));
    return fen;
}

} // namespace

// Ranks are written from 8 down to 1 and runs of empty squares become one digit, so a rank holding
// only a king on e becomes "4K3".
std::string PlacementField(const char squares[64]) {
    std::string field;
    for (int rank = 7; rank >= 0; --rank) {
        int empty = 0;
        for (int file = 0; file < 8; ++file) {
            const char c = squares[rank * 8 + file];
            if (!c) {
                ++empty;
                continue;
            }
            if (empty) field += char('0' + empty);
            empty = 0;
            field += c;
        }
        if (empty) field += char('0' + empty);
        if (rank) field += '/';
    }
    return field;
}

TrainPos CapturePosition(const Board& board, int score, int whiteResult, uint32_t game) {
    TrainPos pos{};
    pos.occupancy = board.occupied;
    uint64_t occ = board.occupied;
    for (int k = 0; occ; ++k) {
        const int sq = std::countr_zero(occ);
        occ &= occ - 1;
        const int colour = (board.colours[BLACK] >> sq) & 1;
        // Each nibble is the colour bit shifted to bit 3 with the mailbox piece type below, in the
        // same order as the head format.
        pos.pieces[k / 2] |= uint8_t((colour << 3 | board.mailbox[sq]) << (4 * (k & 1)));
    }
    pos.stm = board.sideToMove;
    pos.score = int16_t(score);
    // The result is turned to the side to move's view: a White win (2) with Black to move is
    // stored as 0.
    pos.result = uint8_t(board.sideToMove == BLACK ? 2 - whiteResult : whiteResult);
    pos.game = game;
    return pos;
}

namespace {

bool AtMateTarget(const TrainPos& pos, int mateTarget) {
    // A mateTarget of 0 or less turns this off, so no position counts as mate-scored.
    return mateTarget > 0 && (pos.score == mateTarget || pos.score == -mateTarget);
}

} // namespace

double FitScoreScale(const TrainPos* positions, std::size_t count, int mateTarget) {
    // Every fourth position is plenty for one number and keeps the scan quick on big files.
    std::vector<std::pair<float, float>> sample; // score, result as 0, 0.5, 1
    for (std::size_t i = 0; i < count; i += 4)
        if (!AtMateTarget(positions[i], mateTarget))
            sample.emplace_back(float(positions[i].score), positions[i].result * 0.5f);
    if (sample.empty()) return 0;
    auto loss = [&](double k) {
        double sum = 0;
        for (const auto& [score, result] : sample) {
            // The squared gap between the predicted win chance sigmoid(score / k) and the result.
            const double d = 1.0 / (1.0 + std::exp(-score / k)) - result;
            sum += d * d;
        }
        return sum;
    };
    // A coarse geometric scan, then a golden-section search around the best step.
    const double ratio = 1.1;
    double best = 50, bestLoss = loss(best);
    // Steps of ten percent from 50 to 4000, about 46 loss evaluations.
    for (double k = 50 * ratio; k <= 4000; k *= ratio)
        if (const double l = loss(k); l < bestLoss) best = k, bestLoss = l;
    // The minimum is bracketed one step either side of the best scan point.
    double lo = best / ratio, hi = best * ratio;
    const double g = (std::sqrt(5.0) - 1) / 2;
    // Each step keeps one interior point and its loss, so it costs one evaluation.
    double a = hi - g * (hi - lo), b = lo + g * (hi - lo), lossA = loss(a), lossB = loss(b);
    // Thirty steps shrink the bracket to about 0.618^30, roughly 5e-7, of its first width.
    for (int i = 0; i < 30; ++i) {
        if (lossA < lossB) {
            hi = b, b = a, lossB = lossA;
            a = hi - g * (hi - lo), lossA = loss(a);
        } else {
            lo = a, a = b, lossA = lossB;
            b = lo + g * (hi - lo), lossB = loss(b);
        }
    }
    return (lo + hi) / 2;
}

void RescaleScores(TrainPos* positions, std::size_t count, double factor, int mateTarget) {
    for (std::size_t i = 0; i < count; ++i) {
        TrainPos& pos = positions[i];
        if (AtMateTarget(pos, mateTarget)) continue;
        // The clamp keeps rescaled scores out of the mate range and inside int16_t.
        const double scaled = std::clamp(std::round(pos.score * factor), double(-MAX_PLAIN_SCORE), double(MAX_PLAIN_SCORE));
        pos.score = int16_t(scaled);
    }
}

bool IsValidationGame(uint32_t gameNumber, double validShare, uint64_t seed) {
    // The top 53 bits of the hash become a double in [0, 1); with validShare 0.1 about a tenth of
    // game numbers are held out, and the same seed always gives the same split.
    return double(Mix(gameNumber ^ Mix(seed)) >> 11) * 0x1.0p-53 < validShare;
}

void ReadGames(const std::string& bytes, const std::string& name, uint32_t& gameNumber, double validShare,
               uint64_t seed, std::vector<TrainPos>& train, std::vector<TrainPos>& valid, LoadStats& stats,
               const ReadOptions& options) {
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    Board board;
    while (at < size) {
        const std::size_t start = at;
        if (size - at < 36) Fail(name, start, "truncated: " + std::to_string(size - at) + " bytes left, a record needs 36");
        DATAGEN::PackedBoard head;
        // Copied out rather than cast, so the buffer needs no alignment.
        std::memcpy(&head, bytes.data() + at, sizeof head);
        at += sizeof head;
        std::string reason;
        const std::string fen = HeadFen(head, reason);
        if (fen.empty()) Fail(name, start, "corrupt head: " + reason);
        if (const std::string bad = ValidateFen(fen); !bad.empty()) Fail(name, start, "corrupt head: " + bad);
        if (head.wdl > 2) Fail(name, start, "corrupt head: result " + std::to_string(head.wdl));
        board.SetByFen(fen);

        // The number advances for every game, training or validation, so it stays unique across
        // files.
        const uint32_t game = gameNumber++;
        const bool toValid = IsValidationGame(game, validShare, seed);
        ++stats.games;
        // Each entry holds the packed move in its low 16 bits and a signed score from White's view
        // in its high 16; an all-zero entry ends the game.
        for (int ply = 0;; ++ply) {
            if (size - at < 4) Fail(name, start, "truncated: the game has no terminator");
            uint32_t entry;
            std::memcpy(&entry, bytes.data() + at, 4);
            at += 4;
            if (entry == 0) break;
            const uint16_t packed = uint16_t(entry & 0xFFFF);
            const int whiteScore = int16_t(entry >> 16);

            MOVEGEN::GeneratePieceMoves<All>(board);
            Move move;
            // The packed code must match a generated move that is also legal; if none does, move
            // stays null.
            for (int i = 0; i < board.moveCount; ++i)
                if (DATAGEN::PackMove(board.moves[i]) == packed && board.IsLegal(board.moves[i])) {
                    move = board.moves[i];
                    break;
                }
            if (move.IsNull()) Fail(name, start, "move " + std::to_string(ply + 1) + " is not legal in its position");

            ++stats.moves;
            // Check is tested first, so a capture made in check counts only under inCheck.
            if (board.checkers)
                ++stats.inCheck;
            else if (!move.IsQuiet())
                ++stats.noisy;
            else {
                int score = whiteScore;
                const bool mate = score > MAX_PLAIN_SCORE || score < -MAX_PLAIN_SCORE;
                if (mate) {
                    ++stats.mateScore;
                    // Every mate score is folded to ±mateTarget, whatever its distance to mate.
                    score = score > 0 ? options.mateTarget : -options.mateTarget;
                } else if (options.unscaleMaterial) {
                    // With a material scale of 2048, a recorded 100 becomes 200.
                    const long raw = std::lround(double(score) * 4096 / NNUE::MaterialScale(board));
                    score = int(std::clamp<long>(raw, -MAX_PLAIN_SCORE, MAX_PLAIN_SCORE));
                }
                // A mate-scored position is kept only if a target is set and few enough pieces
                // remain.
                if (!mate || (options.mateTarget > 0 && std::popcount(board.occupied) <= options.matePieces)) {
                    ++stats.kept;
                    (toValid ? valid : train).push_back(
                        CapturePosition(board, board.sideToMove == BLACK ? -score : score, head.wdl, game));
                }
            }
            // The position is captured before its move is played, so it matches the score recorded
            // for it.
            board.MakeMove(move);
        }
    }
}

void LoadFile(const std::string& path, uint32_t& gameNumber, double validShare, uint64_t seed,
              std::vector<TrainPos>& train, std::vector<TrainPos>& valid, LoadStats& stats,
              const ReadOptions& options) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw DataError(path + ": cannot be opened");
    std::ostringstream buffer;
    // The whole file is read into memory before parsing.
    buffer << in.rdbuf();
    if (in.bad()) throw DataError(path + ": read error");
    const std::string bytes = std::move(buffer).str();
    if (bytes.empty()) throw DataError(path + ": empty file");
    ReadGames(bytes, path, gameNumber, validShare, seed, train, valid, stats, options);
}

std::string PositionFen(const TrainPos& pos) {
    DATAGEN::PackedBoard head{};
    head.occupancy = pos.occupancy;
    std::memcpy(head.packedPieces, pos.pieces, 16);
    // The en-passant field is 64 (none) and the fullmove number 1; the result is "" if the
    // placement is malformed.
    head.stmEp = uint8_t(pos.stm << 7 | 64);
    head.fullmoveNumber = 1;
    std::string reason;
    return HeadFen(head, reason);
}

void ExtractFeatures(const TrainPos& pos, Features& out) {
    int colours[32], types[32], squares[32];
    int kings[2] = {0, 0};
    uint64_t occ = pos.occupancy;
    int n = 0;
    for (; occ; ++n) {
        const int sq = std::countr_zero(occ);
        occ &= occ - 1;
        const int code = Nibble(pos.pieces, n);
        colours[n] = code >> 3;
        types[n] = code & 7;
        squares[n] = sq;
        if (types[n] == KING) kings[colours[n]] = sq;
    }
    out.count = n;
    out.outputBucket = OutputBucket(pos);
    for (int side = 0; side < 2; ++side) {
        // Slot 0 always holds the side to move's perspective.
        const int perspective = side == 0 ? pos.stm : pos.stm ^ 1;
        const int king = kings[perspective];
        const int bucket = NNUE::kingBuckets[perspective][king];
        // Bit 2 of the king's square is set on files e to h, so the board is mirrored when the
        // king stands there.
        const bool mirrored = king & 4;
        for (int i = 0; i < n; ++i) {
            const int feature = NNUE::featureIndex(perspective, mirrored, colours[i], types[i], squares[i]);
            out.factors[side][i] = uint16_t(feature);
            // Each king bucket owns its own block of INPUT_SIZE rows.
            out.rows[side][i] = uint16_t(bucket * NNUE::INPUT_SIZE + feature);
        }
    }
}

int OutputBucket(const TrainPos& pos) {
    // Two kings give bucket 0 and 32 pieces give (32 - 2) / 4 = 7, clamped to the buckets that
    // exist.
    return std::clamp((std::popcount(pos.occupancy) - 2) / 4, 0, NNUE::OUTPUT_BUCKETS - 1);
}

} // namespace TRAINER
