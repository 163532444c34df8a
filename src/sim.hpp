// Motion model: reads G-code motion lines into moves and estimates the time
// a printer takes for them, per feature and in total.
#pragma once

#include <string>
#include <vector>

// Estimated seconds of one feature (the name of a "; FEATURE:" comment).
struct FeatureTime {
    std::string name;
    double secs = 0.0;
};
