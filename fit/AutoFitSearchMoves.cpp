// The coordinate search: small fixed steps of single layer settings, "Tone" and "Kit FX" around the best
// settings, ranked three ways, the most promising combined in pairs, and at most one change kept per round
// after its level is matched again through the detail trim.
#include "core/Rudo.h"
#include "fit/AutoFitSearch.h"
#include "fit/FitChecks.h"
#include "fit/LayerFit.h"
#include "fit/Proposal.h"

#include <algorithm>
#include <cmath>

std::vector<Move> AutoFitSearch::moveList(const std::array<double, WriteSettings::slots>& weights, int mask)
{
    std::vector<Move> moves;
    for (int n = 0; n < WriteSettings::slots; ++n)
    {
        const double w = weights[(size_t) n];
        if (!(w > 0.0))
            continue;
        if (mask & AutoFit::phaseGroup)
        {
            Move::queue(moves, Move::offset, n, 1.0f);
            Move::queue(moves, Move::offset, n, 4.0f);
        }
        Move::queue(moves, Move::gain, n, 0.3f);
        Move::queue(moves, Move::node0, n, 0.5f);
        if (w > 0.11)
            Move::queue(moves, Move::node5, n, 0.5f);
        if (w > 0.32)
            Move::queue(moves, Move::node7, n, 1.0f);
    }
    Move::queue(moves, Move::tone, 0, 0.1f);
    Move::queue(moves, Move::kitFx, 0, 0.01f);
    return moves;
}

void AutoFitSearch::coordinateSearch()
{
    r->movesDistance = r->bestDistance;
    if (!r->best.detail.on)
        return;

    // Fixed for the whole search: the level to hold (nudged at most 0.01 dB toward the target), the tail,
    // correlation and band distance not to lose.
    double best = 0.0;
    if (!measureFull(best))
        return;
    const double level0 = LayerFit::rmsDB(aligned);
    const double toTarget = r->targetDb - level0;
    const double target = std::abs(toTarget) < 0.01 ? level0 : level0 + std::min(std::max(toTarget, -0.01), 0.01);
    const double tail0 = tailError(full) + 1e-12;
    const double corr0 = FitChecks::referenceCorrelation(aligned, reference.trim);
    const double band0 = balance.distance(bandTarget, aligned);
    const double corrMargin = (1.0 - std::abs(corr0)) * 3.5e-5 + 2e-6;

    const std::vector<Move> moves = moveList(layerEnergy, job.mask);
    std::vector<Proposal> proposals;
    std::vector<int> selected;

    for (int round = 0; round < 5; ++round)
    {
        const AutoFit::Settings centre = r->best;
        const float slope0 = std::max(0.05f, centre.detail.percent / 100.0f);
        proposals.clear();
        selected.clear();

        // The centre with moves first and second (-1: none) at a detail trim, rendered and counted.
        const auto render = [&](SearchRender::Kind kind, int first, int second, float trimDb)
        {
            check();
            if (renderLog != nullptr)
                renderLog->push_back({ kind, round, first, second, trimDb });
            AutoFit::Settings s = centre;
            moves[(size_t) first].apply(s);
            if (second >= 0)
                moves[(size_t) second].apply(s);
            s.detail.trimDb = trimDb;
            r->best = s;
            applyDetail(s.detail);
            r->trials += 1;
            published.exchange(r->trials);
        };
        const auto propose = [&](int first, int second)
        {
            render(SearchRender::proposal, first, second, centre.detail.trimDb);
            double d = 0.0;
            if (!(peakOfFull(length) < 0.999999f) || !measureFull(d) || d > best + 0.002)
                return;
            const double c = FitChecks::referenceCorrelation(aligned, reference.trim);
            if (c < corr0 - 0.003)
                return;
            const double b = balance.distance(bandTarget, aligned);
            if (b > band0 + 0.005)
                return;
            proposals.push_back({ first, second, d, c, b, LayerFit::rmsDB(aligned) });
        };

        for (int i = 0; i < (int) moves.size(); ++i)
            propose(i, -1);

        Proposal::byDistance(proposals);
        Proposal::selectTop(proposals, selected);
        Proposal::byCorrelation(proposals);
        Proposal::selectTop(proposals, selected);
        Proposal::byBand(proposals);
        Proposal::selectTop(proposals, selected);

        for (int a : selected)
            for (int b : selected)
                if (b < a && !moves[(size_t) a].sameCoordinate(moves[(size_t) b]))
                    propose(a, b);

        // The closest first; at most six are matched in level and judged.
        Proposal::byDistance(proposals);
        bool accepted = false;
        double gain = 0.0;
        int tried = 0;
        for (const Proposal& p : proposals)
        {
            if (!(p.distance < best - 4e-6) || tried >= 6)
                break;
            if (p.correlation < corr0 - 3e-5 || p.band > band0 + 3e-5)
                continue;
            ++tried;

            // Secant steps on the detail trim until the level is within 8e-6 dB of the target.
            double previousTrim = centre.detail.trimDb, previousError = target - p.rmsDb;
            double trim = (float) (previousTrim + previousError / slope0);
            bool matched = false;
            double d = 0.0, level = 0.0;
            for (int k = 0; k < 6; ++k)
            {
                if (!std::isfinite(trim) || trim < -18.0 || trim > 12.0)
                    break;
                render(SearchRender::relevel, p.first, p.second, (float) trim);
                if (!measureFull(d))
                    break;
                level = LayerFit::rmsDB(aligned);
                const double e = target - level;
                if (std::abs(e) < 8e-6)
                {
                    matched = true;
                    break;
                }
                double slope = (trim - previousTrim) / (previousError - e);
                slope = std::isfinite(slope) ? std::min(std::max(slope, 0.25), 12.0) : 1.0;
                previousTrim = trim;
                previousError = e;
                trim = (float) (trim + slope * e);
            }
            if (!matched)
                continue;

            const double c = FitChecks::referenceCorrelation(aligned, reference.trim);
            const double b = balance.distance(bandTarget, aligned);
            if (d < best - 1.5e-5 && c > corr0 + corrMargin && b < band0 - 1.5e-5 && peakOfFull(n) < 0.999999f
                && tailError(full) <= tail0)
            {
                r->moves += 1;
                r->bestDistance = d;
                r->bestCorrelation = c;
                r->finalRmsDb = level;
                gain = best - d;
                best = d;
                accepted = true;
                break;
            }
        }

        if (!accepted)
        {
            // Back to the centre, rendered again so the worker holds the best sound.
            r->best = centre;
            applyDetail(centre.detail);
            break;
        }
        if (gain < 5e-5)
            break;
    }
    r->movesDistance = r->bestDistance;
    stage("moves");
}
