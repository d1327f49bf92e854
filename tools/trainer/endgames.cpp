#include "endgames.h"

#include <algorithm>
#include <memory>
#include <random>

#include "board.h"
#include "movegen.h"

namespace TRAINER {

namespace {

constexpr std::size_t STATES = std::size_t(2) << 18;

} // namespace

std::string LoneKingFen(int piece, int stm, int whiteKing, int pieceSquare, int blackKing, bool flipped) {
    char squares[64] = {};
    // Turning the board over maps square s to s ^ 56 and hands each side the other's pieces.
    const int turn = flipped ? 56 : 0;
    squares[whiteKing ^ turn] = flipped ? 'k' : 'K';
    squares[pieceSquare ^ turn] = piece == QUEEN ? (flipped ? 'q' : 'Q') : (flipped ? 'r' : 'R');
    squares[blackKing ^ turn] = flipped ? 'K' : 'k';
    return PlacementField(squares) + ((flipped ? stm ^ 1 : stm) ? " b - - 0 1" : " w - - 0 1");
}

LoneKingTable SolveLoneKing(int piece) {
    LoneKingTable table;
    table.piece = piece;
    table.plies.assign(STATES, LoneKingTable::ILLEGAL);

    // Successors of every legal placement, from the engine's own legal move generation. A bare
    // king that can take the piece has a drawn line, marked by the successor DRAW_EXIT. Legal
    // placements hold UNKNOWN until solved; mates and stalemates are known at once.
    constexpr uint32_t DRAW_EXIT = UINT32_MAX;
    constexpr int8_t UNKNOWN = 127;
    std::vector<uint32_t> first(STATES + 1, 0), next;
    next.reserve(STATES * 12);
    auto board = std::make_unique<Board>();
    for (std::size_t index = 0; index < STATES; ++index) {
        first[index] = uint32_t(next.size());
        const int stm = int(index >> 18), wk = int(index >> 12) & 63, ps = int(index >> 6) & 63, bk = int(index) & 63;
        if (wk == ps || wk == bk || ps == bk || (MOVEGEN::kingAttacks[wk] >> bk & 1)) continue;
        // The side that just moved may not stand in check.
        const uint64_t occupied = uint64_t(1) << wk | uint64_t(1) << ps | uint64_t(1) << bk;
        const uint64_t attacks = piece == QUEEN ? MOVEGEN::QueenAttacks(ps, occupied) : MOVEGEN::RookAttacks(ps, occupied);
        if (stm == WHITE && (attacks >> bk & 1)) continue;
        board->SetByFen(LoneKingFen(piece, stm, wk, ps, bk, false));
        MOVEGEN::GeneratePieceMoves<All>(*board);
        for (int i = 0; i < board->moveCount; ++i) {
            const Move move = board->moves[i];
            if (!board->IsLegal(move)) continue;
            if (stm == BLACK) {
                next.push_back(move.to() == ps ? DRAW_EXIT : uint32_t(LoneKingTable::Index(WHITE, wk, ps, move.to())));
            } else {
                const bool kingMove = move.from() == wk;
                next.push_back(uint32_t(LoneKingTable::Index(BLACK, kingMove ? move.to() : wk, kingMove ? ps : move.to(), bk)));
            }
        }
        const bool stuck = next.size() == first[index]; // only the bare king can be
        table.plies[index] = !stuck ? UNKNOWN : board->checkers ? 0 : LoneKingTable::DRAW;
    }
    first[STATES] = uint32_t(next.size());

    // Ply by ply: White mates in n if a move reaches a Black placement mated in n - 1; Black is
    // mated in n when every move reaches a White mate and the longest is n - 1.
    for (int n = 1, lastChange = 0; n < UNKNOWN && n - lastChange <= 2; ++n) {
        const std::size_t begin = n % 2 ? 0 : STATES / 2, end = n % 2 ? STATES / 2 : STATES;
        for (std::size_t index = begin; index < end; ++index) {
            if (table.plies[index] != UNKNOWN) continue;
            bool mates = n % 2 == 0;
            for (uint32_t k = first[index]; k < first[index + 1]; ++k) {
                const int8_t reply = next[k] == DRAW_EXIT ? LoneKingTable::DRAW : table.plies[next[k]];
                if (n % 2) {
                    if (reply == n - 1) {
                        mates = true;
                        break;
                    }
                } else if (reply == UNKNOWN || reply == LoneKingTable::DRAW || reply >= n) {
                    mates = false;
                    break;
                }
            }
            if (mates) {
                table.plies[index] = int8_t(n);
                lastChange = n;
            }
        }
    }
    // What no mate reaches is drawn.
    std::replace(table.plies.begin(), table.plies.end(), UNKNOWN, LoneKingTable::DRAW);
    table.longest = *std::max_element(table.plies.begin(), table.plies.end());
    return table;
}

int LoneKingScore(const LoneKingTable& table, int plies, bool strongToMove, int base, int perPly) {
    const int score = base + perPly * (table.longest - plies);
    return strongToMove ? score : -score;
}

std::vector<TrainPos> LoneKingPositions(const LoneKingTable& rook, const LoneKingTable& queen, std::size_t count,
                                        int rookBase, int queenBase, int perPly, uint64_t seed, uint32_t firstGame) {
    struct Won {
        uint32_t index;
        bool queen;
    };
    std::vector<Won> won;
    for (const LoneKingTable* table : {&rook, &queen})
        for (std::size_t index = 0; index < STATES; ++index)
            if (table->plies[index] > 0) won.push_back({uint32_t(index), table == &queen});

    std::mt19937_64 rng(seed);
    std::vector<TrainPos> positions;
    positions.reserve(count);
    auto board = std::make_unique<Board>();
    while (positions.size() < count && !won.empty()) {
        const Won pick = won[rng() % won.size()];
        const LoneKingTable& table = pick.queen ? queen : rook;
        const bool flipped = rng() & 1;
        const int stm = int(pick.index >> 18);
        const int wk = int(pick.index >> 12) & 63, ps = int(pick.index >> 6) & 63, bk = int(pick.index) & 63;
        board->SetByFen(LoneKingFen(table.piece, stm, wk, ps, bk, flipped));
        if (board->checkers) continue;
        const int score = LoneKingScore(table, table.plies[pick.index], stm == WHITE, pick.queen ? queenBase : rookBase, perPly);
        positions.push_back(CapturePosition(*board, score, flipped ? 0 : 2, firstGame + uint32_t(positions.size())));
    }
    return positions;
}

} // namespace TRAINER
