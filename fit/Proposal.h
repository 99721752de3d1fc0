#pragma once
#include <algorithm>
#include <vector>

// One measured nudge of the coordinate search: a single move or a pair of moves from the search's move
// list, and what its render measured.
struct Proposal
{
    int first = 0;            // index of the first move
    int second = -1;          // index of the second move; -1 for a single move
    double distance = 0.0;    // fingerprint distance to the reference
    double correlation = 0.0; // reference correlation of the onset-aligned render
    double band = 0.0;        // band-balance distance of the aligned render to the reference's map
    double rmsDb = 0.0;       // RMS level of the aligned render, dB

    // The three rankings. Ties are kept in move order (by first, then second move index, a single move
    // before its pairs), so that a fit comes out the same whatever the sort's implementation.
    static bool moveOrder(const Proposal& a, const Proposal& b)
    {
        return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
    static void byDistance(std::vector<Proposal>& list)
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const Proposal& a, const Proposal& b)
                         { return a.distance != b.distance ? a.distance < b.distance : moveOrder(a, b); });
    }
    static void byCorrelation(std::vector<Proposal>& list)
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const Proposal& a, const Proposal& b)
                         { return a.correlation != b.correlation ? a.correlation > b.correlation : moveOrder(a, b); });
    }
    static void byBand(std::vector<Proposal>& list)
    {
        std::stable_sort(list.begin(), list.end(),
                         [](const Proposal& a, const Proposal& b)
                         { return a.band != b.band ? a.band < b.band : moveOrder(a, b); });
    }

    // Appends the first move of each of the first three proposals of list to selected, unless it is there.
    static void selectTop(const std::vector<Proposal>& list, std::vector<int>& selected)
    {
        for (size_t i = 0; i < std::min<size_t>(3, list.size()); ++i)
            if (std::find(selected.begin(), selected.end(), list[i].first) == selected.end())
                selected.push_back(list[i].first);
    }
};
