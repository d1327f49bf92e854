#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"

namespace TRAINER {

// King and rook (or queen) against a bare king, solved backwards from the mates with the
// engine's own move generation. Self-play rarely reaches these endings and its searches see
// the mate only at the end, so the network never learns which placements are closer to it.
struct LoneKingTable {
    static constexpr int8_t ILLEGAL = -1; // squares shared, kings touching, or the waiting side in check
    static constexpr int8_t DRAW = -2;    // stalemate, or the bare king can take the piece

    int piece = 0; // ROOK or QUEEN, always White's; Black has the bare king
    // Plies to mate with best play, indexed by Index(): odd with White to move (White mates),
    // even with Black to move (Black is mated; 0 when already mated).
    std::vector<int8_t> plies;
    int longest = 0; // the longest mate, in plies

    static std::size_t Index(int stm, int whiteKing, int pieceSquare, int blackKing) {
        return std::size_t(stm) << 18 | std::size_t(whiteKing) << 12 | std::size_t(pieceSquare) << 6 |
               std::size_t(blackKing);
    }
    int Plies(int stm, int whiteKing, int pieceSquare, int blackKing) const {
        return plies[Index(stm, whiteKing, pieceSquare, blackKing)];
    }
};

LoneKingTable SolveLoneKing(int piece);

// The FEN of a placement of the table (White to move when stm is 0), with the colours swapped
// and the board turned over when flipped, so that Black holds the piece.
std::string LoneKingFen(int piece, int stm, int whiteKing, int pieceSquare, int blackKing, bool flipped);

// The training score of a won placement, side to move's view: the closer the mate, the
// higher, from base at the longest mate the table holds up by perPly for each ply nearer.
int LoneKingScore(const LoneKingTable& table, int plies, bool strongToMove, int base, int perPly);

// count positions drawn at random (seeded) from the won placements of both tables, both sides
// to move and both colours, scored by LoneKingScore with the bases and a step of perPly.
// Positions with the side to move in check are left out, as the game files leave them out.
std::vector<TrainPos> LoneKingPositions(const LoneKingTable& rook, const LoneKingTable& queen, std::size_t count,
                                        int rookBase, int queenBase, int perPly, uint64_t seed, uint32_t firstGame);

} // namespace TRAINER
