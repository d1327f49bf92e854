/*
 * Converts the float model into the engine's int16 arrays, measures them against the float model,
 * and writes them out. QuantiseNearest rounds every value to its nearest step. FitOutputRounding
 * can then re-choose the output layer's rounding on a sample drawn by BucketSample, running
 * FitBucket on one thread for each bucket that has positions. EngineEvaluation rebuilds the
 * engine's integer forward pass on top of QuantisedActivations, and QuantisationError and
 * ExportedLoss average over it with MeanOver. Serialise lays the four arrays end to end, and
 * WriteNetwork stores that image.
 */
#include "quantise.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

namespace TRAINER {

namespace {

// Held as double, so products such as QA * QB below are formed in floating point.
constexpr double QA = NNUE::QA, QB = NNUE::QB;
constexpr int UNITS = 2 * HIDDEN; // hidden values feeding one output: both halves
constexpr int OUTPUT_WEIGHT_LIMIT = 127, OUTPUT_BIAS_LIMIT = 32767;

// nearbyint rounds half-way values by the current rounding mode (to even by default: 2.5 gives 2,
// 3.5 gives 4). The negated test also rejects NaN, because every comparison with NaN is false.
int16_t Round(double value, double limit, const char* what) {
    const double r = std::nearbyint(value);
    if (!(std::fabs(r) <= limit))
        throw std::runtime_error(std::string("quantised ") + what + " " + std::to_string(r) + " is outside +-" +
                                 std::to_string(int(limit)));
    return int16_t(r);
}

// The engine's clipped accumulator values (0..QA) of both halves, side to move's first.
void QuantisedActivations(const QuantisedNetwork& net, const Features& f, int32_t* v) {
    for (int side = 0; side < 2; ++side) {
        int32_t* out = v + side * HIDDEN;
        // Each side starts from the bias and adds one weight row for each of its active features,
        // in int32, before the clamp.
        for (int j = 0; j < HIDDEN; ++j) out[j] = net.featureBias[j];
        for (int i = 0; i < f.count; ++i) {
            const int16_t* row = &net.featureWeights[std::size_t(f.rows[side][i]) * HIDDEN];
            for (int j = 0; j < HIDDEN; ++j) out[j] += row[j];
        }
        // Clipping to 0..QA is the float model's clamp to 0..1, scaled by QA.
        for (int j = 0; j < HIDDEN; ++j) out[j] = std::clamp(out[j], 0, int32_t(QA));
    }
}

// Two independent 8-lane accumulators take 16 floats per step. Their lanes are then summed, and
// the last n mod 16 products are added one by one.
float Dot(const float* a, const float* b, std::size_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, _mm256_add_ps(s0, s1));
    float sum = 0;
    for (float x : lanes) sum += x;
    for (; i < n; ++i) sum += a[i] * b[i];
    return sum;
}

// Fits one output bucket; positions are all of that bucket.
void FitBucket(QuantisedNetwork& net, const Model& model, int bucket, const std::vector<const TrainPos*>& positions,
               double outputScale) {
    const std::size_t n = positions.size();
    // Column j holds unit j's term v^2 / QA for every position, centred on its mean, so that
    // the bias absorbs every mean and the fit works on the spread alone.
    std::vector<float> columns(std::size_t(UNITS) * n);
    std::vector<double> targets(n), means(UNITS, 0.0);
    std::vector<int32_t> v(UNITS);
    Features f;
    for (std::size_t p = 0; p < n; ++p) {
        ExtractFeatures(*positions[p], f);
        // The engine's output before the bias, in units of 1 / (QA * QB).
        targets[p] = model.Forward(*positions[p]) * outputScale * QA * QB;
        QuantisedActivations(net, f, v.data());
        for (int j = 0; j < UNITS; ++j) {
            // Weighted by w_j, this term sums to the engine's pre-bias value v^2 * w / QA,
            // computed in floating point without the integer truncation.
            const double term = double(v[j]) * v[j] / QA;
            columns[std::size_t(j) * n + p] = float(term);
            means[j] += term;
        }
    }
    // n is at least 1 here, because FitOutputRounding never passes an empty bucket.
    double meanTarget = 0;
    for (double t : targets) meanTarget += t;
    meanTarget /= double(n);
    for (int j = 0; j < UNITS; ++j) {
        means[j] /= double(n);
        float* c = &columns[std::size_t(j) * n];
        for (std::size_t p = 0; p < n; ++p) c[p] = float(c[p] - means[j]);
    }

    int16_t* weights = &net.outputWeights[std::size_t(bucket) * UNITS];
    const float* floats = &model.outW[std::size_t(bucket) * UNITS];
    std::vector<float> residual(n);
    // The residual starts as the centred target minus the current weights' contribution, which is
    // the part the fit still has to explain.
    for (std::size_t p = 0; p < n; ++p) residual[p] = float(targets[p] - meanTarget);
    for (int j = 0; j < UNITS; ++j) {
        const float* c = &columns[std::size_t(j) * n];
        for (std::size_t p = 0; p < n; ++p) residual[p] -= float(weights[j]) * c[p];
    }
    std::vector<float> squares(UNITS);
    // Each column's squared length is the fixed cost of moving its weight by one step.
    for (int j = 0; j < UNITS; ++j) squares[j] = Dot(&columns[std::size_t(j) * n], &columns[std::size_t(j) * n], n);

    // Coordinate descent over the choice of rounding down or up; every accepted change lowers
    // the summed squared difference, and a few passes settle it.
    for (int pass = 0; pass < 8; ++pass) {
        int changed = 0;
        for (int j = 0; j < UNITS; ++j) {
            // exact is the unrounded weight, and only its floor and ceiling are allowed: 3.4
            // allows 3 or 4, while 5.0 leaves nothing to choose.
            const double exact = double(floats[j]) * outputScale * QB;
            const double down = std::floor(exact), up = std::ceil(exact);
            // Also skipped when either neighbour would leave the +-127 range.
            if (down == up || down < -OUTPUT_WEIGHT_LIMIT || up > OUTPUT_WEIGHT_LIMIT) continue;
            // The weight moves to its other neighbour: up one from the floor, otherwise down one.
            // This relies on it already sitting on one of them, as QuantiseNearest leaves it.
            const double step = weights[j] == down ? 1.0 : -1.0;
            const float* c = &columns[std::size_t(j) * n];
            // A move by step turns residual r into r - step*c, whose squared length drops by
            // 2*step*(r.c) - c.c. For example, r.c = 10, c.c = 4 and step +1 lower it by 16.
            const double gain = 2.0 * step * Dot(residual.data(), c, n) - squares[j];
            // The relative threshold stops float noise in the dot products from flipping a weight
            // back and forth between passes.
            if (gain <= 1e-6 * squares[j]) continue;
            weights[j] = int16_t(weights[j] + step);
            const float s = float(step);
            // Keeping the residual current lets the next unit's gain include this change.
            for (std::size_t p = 0; p < n; ++p) residual[p] -= s * c[p];
            ++changed;
        }
        if (!changed) break;
    }
    // Columns and target were centred, so the bias puts the means back: the mean target minus each
    // weight times its column's mean.
    double bias = meanTarget;
    for (int j = 0; j < UNITS; ++j) bias -= weights[j] * means[j];
    net.outputBias[bucket] = Round(bias, OUTPUT_BIAS_LIMIT, "output bias");
}

// Mean of a value of each position, over all cores.
template <class Value> double MeanOver(const TrainPos* positions, std::size_t count, const Value& value) {
    // With no positions the result is 0, with no division by zero.
    if (count == 0) return 0;
    // hardware_concurrency may report 0, which the clamp turns into one thread; at most eight
    // threads are used.
    const int threadCount = int(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
    std::vector<double> sums(threadCount, 0.0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            // Positions are strided over the threads, and each thread adds only into its own slot,
            // so no lock is needed.
            for (std::size_t i = t; i < count; i += threadCount) sums[t] += value(positions[i]);
        });
    for (std::thread& t : threads) t.join();
    double total = 0;
    for (double s : sums) total += s;
    return total / double(count);
}

} // namespace

QuantisedNetwork QuantiseNearest(const Model& model, double outputScale) {
    QuantisedNetwork q;
    q.featureWeights.resize(std::size_t(ROWS) * HIDDEN);
    for (int r = 0; r < ROWS; ++r)
        for (int j = 0; j < HIDDEN; ++j) {
            const std::size_t at = std::size_t(r) * HIDDEN + j;
            // Row r takes factor row r % INPUTS, the same feature's shared row in every input
            // bucket, so each bucket gets one merged int16 row.
            const double w = double(model.bucketed[at]) + model.factor[std::size_t(r % INPUTS) * HIDDEN + j];
            // 32 rows of 505 plus the bias must stay inside int16.
            q.featureWeights[at] = Round(w * QA, 505, "feature weight");
        }
    for (float b : model.bias) q.featureBias.push_back(Round(b * QA, 505, "feature bias"));
    // Output weights carry QB only, because the squared activation divided by QA supplies the
    // other QA. The bias is added straight to that sum, so it carries QA * QB.
    for (float w : model.outW) q.outputWeights.push_back(Round(w * outputScale * QB, OUTPUT_WEIGHT_LIMIT, "output weight"));
    for (float b : model.outB)
        q.outputBias.push_back(Round(double(b) * outputScale * QA * QB, OUTPUT_BIAS_LIMIT, "output bias"));
    return q;
}

std::string Serialise(const QuantisedNetwork& net) {
    std::string out;
    out.reserve(NETWORK_FILE_BYTES);
    // The four arrays go out in this order as raw int16 in the host's byte order. Zero bytes then
    // pad the image to NETWORK_FILE_BYTES.
    for (const std::vector<int16_t>* part : {&net.featureWeights, &net.featureBias, &net.outputWeights, &net.outputBias})
        out.append(reinterpret_cast<const char*>(part->data()), part->size() * sizeof(int16_t));
    out.append(NETWORK_FILE_BYTES - out.size(), '\0');
    return out;
}

std::string Quantise(const Model& model, double outputScale) { return Serialise(QuantiseNearest(model, outputScale)); }

void WriteNetwork(const QuantisedNetwork& net, const std::string& path) {
    const std::string bytes = Serialise(net);
    const std::string temp = path + ".tmp";
    {
        // The inner scope closes the stream before the rename, so only a fully written file takes
        // the name. A failed rename throws std::filesystem::filesystem_error.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.write(bytes.data(), std::streamsize(bytes.size())) || !out.flush())
            throw std::runtime_error(temp + ": write failed");
    }
    std::filesystem::rename(temp, path);
}

int EngineEvaluation(const QuantisedNetwork& net, const TrainPos& pos) {
    Features f;
    ExtractFeatures(pos, f);
    int32_t v[UNITS];
    QuantisedActivations(net, f, v);
    const int16_t* w = &net.outputWeights[std::size_t(f.outputBucket) * UNITS];
    int64_t sum = 0;
    // Each v*v*w product and their sum are formed in int64.
    for (int j = 0; j < UNITS; ++j) sum += int64_t(v[j]) * v[j] * w[j];
    // The sum is narrowed to int32 and divided by QA, truncating toward zero. The bias is then
    // added and the result rescaled by EVAL_SCALE / (QA*QB), truncating again.
    const int32_t x = int32_t(sum) / int32_t(QA);
    const int64_t y = (int64_t(x) + net.outputBias[f.outputBucket]) * NNUE::EVAL_SCALE / int64_t(QA * QB);
    return int(std::clamp<int64_t>(y, -32511, 32511));
}

void FitOutputRounding(QuantisedNetwork& net, const Model& model, const TrainPos* sample, std::size_t count,
                       double outputScale) {
    std::vector<const TrainPos*> byBucket[OUT_BUCKETS];
    // Pointers into sample, grouped by output bucket, keep each bucket's positions in sample
    // order.
    for (std::size_t i = 0; i < count; ++i) byBucket[OutputBucket(sample[i])].push_back(&sample[i]);
    std::vector<std::thread> threads;
    std::exception_ptr failure;
    std::mutex failureLock;
    for (int b = 0; b < OUT_BUCKETS; ++b) {
        if (byBucket[b].empty()) continue;
        // Each thread writes only its own bucket's output weights and bias, so the buckets are
        // fitted concurrently on the one shared net.
        threads.emplace_back([&, b] {
            try {
                FitBucket(net, model, b, byBucket[b], outputScale);
            } catch (...) {
                // A failing bucket stores its exception under the lock. If several buckets fail,
                // the last one stored is rethrown, after every thread has been joined.
                std::lock_guard<std::mutex> hold(failureLock);
                failure = std::current_exception();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
}

double QuantisationError(const QuantisedNetwork& net, const Model& model, const TrainPos* positions, std::size_t count,
                         double outputScale) {
    const double mean = MeanOver(positions, count, [&](const TrainPos& pos) {
        const double d = EngineEvaluation(net, pos) - model.Forward(pos) * outputScale * NNUE::EVAL_SCALE;
        return d * d;
    });
    return std::sqrt(mean);
}

double ExportedLoss(const QuantisedNetwork& net, const TrainPos* positions, std::size_t count, const TrainConfig& config,
                    double outputScale) {
    return MeanOver(positions, count, [&](const TrainPos& pos) {
        // Engine centipawns are mapped back to the model's output units, so the loss can be
        // compared with the float model's.
        return PositionLoss(EngineEvaluation(net, pos) / (NNUE::EVAL_SCALE * outputScale), pos, config);
    });
}

std::vector<TrainPos> BucketSample(const std::vector<TrainPos>& positions, std::size_t perBucket, uint64_t seed) {
    std::vector<uint32_t> order(positions.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
    // The seeded shuffle makes the draw repeatable. Walking the shuffled order keeps each position
    // until its bucket holds perBucket, so a smaller bucket gives all its positions.
    std::mt19937_64 rng(seed);
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t taken[OUT_BUCKETS] = {};
    std::vector<TrainPos> sample;
    for (uint32_t i : order) {
        std::size_t& n = taken[OutputBucket(positions[i])];
        if (n >= perBucket) continue;
        ++n;
        sample.push_back(positions[i]);
    }
    return sample;
}

} // namespace TRAINER
