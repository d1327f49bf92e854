#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dataset.h"
#include "model.h"
#include "trainer.h"

namespace TRAINER {

// The engine's weight arrays as the export writes them.
struct QuantisedNetwork {
    std::vector<int16_t> featureWeights; // [ROWS][HIDDEN], bucket rows plus the shared factor, x QA
    std::vector<int16_t> featureBias;    // [HIDDEN], x QA
    std::vector<int16_t> outputWeights;  // [OUT_BUCKETS][2][HIDDEN], x QB
    std::vector<int16_t> outputBias;     // [OUT_BUCKETS], x QA x QB
};

// Every value rounded to the nearest step; outputScale multiplies the output layer, widening
// the engine's scores by that factor. Throws std::runtime_error when a value would leave the
// engine's range.
QuantisedNetwork QuantiseNearest(const Model& model, double outputScale = 1.0);

// The engine's weight file image (18,926,656 bytes).
std::string Serialise(const QuantisedNetwork& net);
std::string Quantise(const Model& model, double outputScale = 1.0);
// Written through a temporary name, so a failed write keeps the previous file.
void WriteNetwork(const QuantisedNetwork& net, const std::string& path);

// The engine's raw evaluation of the position with these arrays (centipawns, side to move),
// in the engine's own integer arithmetic.
int EngineEvaluation(const QuantisedNetwork& net, const TrainPos& pos);

// An output step of 1/64 is coarse against some 3,000 active hidden units: rounded to the
// nearest step, their errors add up to tens of centipawns, partly as a constant offset per
// output bucket. This rounds each output weight of a bucket up or down, never further, so that
// the engine's evaluation of the sample positions comes closest (least squares) to the float
// model's, and sets the bucket's output bias to remove the mean difference. Buckets without
// sample positions keep the nearest rounding.
void FitOutputRounding(QuantisedNetwork& net, const Model& model, const TrainPos* sample, std::size_t count,
                       double outputScale = 1.0);

// Root-mean-square difference in centipawns between the engine's evaluation with these arrays
// and the float model's output (x outputScale) over the positions.
double QuantisationError(const QuantisedNetwork& net, const Model& model, const TrainPos* positions, std::size_t count,
                         double outputScale = 1.0);

// Mean training loss of the engine's evaluation with these arrays, divided by outputScale.
double ExportedLoss(const QuantisedNetwork& net, const TrainPos* positions, std::size_t count, const TrainConfig& config,
                    double outputScale = 1.0);

// Up to perBucket positions of each output bucket, drawn at random (seeded) from the positions.
std::vector<TrainPos> BucketSample(const std::vector<TrainPos>& positions, std::size_t perBucket, uint64_t seed);

} // namespace TRAINER
