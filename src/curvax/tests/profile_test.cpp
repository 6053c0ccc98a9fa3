// Profile-likelihood limits against values computed here independently: R's BOD example, where
// the profile over the rate constant has the amplitude in closed form and the profile over the
// amplitude is a one-dimensional minimisation; a model linear in its parameters, where the
// profile limits are the Wald limits; and sides that stay open.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sstream>

#include "app/session.h"
#include "stats/fit_statistics.h"

namespace curvax::app {
namespace {

SessionResult RunFile(const std::string& content) {
    SessionOptions o;
    o.write_files = false;
    return RunSession(content, o);
}

std::string Listing(const SessionResult& r) {
    std::string s;
    for (const auto& l : r.listing) s += l + "\n";
    return s;
}

// The listing as one line of words, for text that may be wrapped.
std::string Words(const SessionResult& r) {
    std::string out;
    for (char c : Listing(r)) {
        bool blank = c == ' ' || c == '\n';
        if (blank && (out.empty() || out.back() == ' ')) continue;
        out += blank ? ' ' : c;
    }
    return out;
}

const std::vector<double> kTime{1, 2, 3, 4, 5, 7};
const std::vector<double> kDemand{8.3, 10.3, 19.0, 16.0, 15.6, 19.8};

double BodSsr(double a, double k) {
    double s = 0;
    for (std::size_t i = 0; i < kTime.size(); ++i) {
        double r = kDemand[i] - a * (1 - std::exp(-k * kTime[i]));
        s += r * r;
    }
    return s;
}

// S(K) minimised over A: A is linear, A = sum g y / sum g^2 with g = 1 - exp(-K t).
double ProfileOverA(double k) {
    double gy = 0, gg = 0;
    for (std::size_t i = 0; i < kTime.size(); ++i) {
        double g = 1 - std::exp(-k * kTime[i]);
        gy += g * kDemand[i], gg += g * g;
    }
    return BodSsr(gy / gg, k);
}

// S(A) minimised over K, by golden-section search on a bracket that holds the minimum.
double ProfileOverK(double a) {
    double lo = 0.01, hi = 20;
    const double g = (std::sqrt(5.0) - 1) / 2;
    for (int i = 0; i < 200; ++i) {
        double m1 = hi - g * (hi - lo), m2 = lo + g * (hi - lo);
        (BodSsr(a, m1) < BodSsr(a, m2) ? hi : lo) = BodSsr(a, m1) < BodSsr(a, m2) ? m2 : m1;
    }
    return BodSsr(a, 0.5 * (lo + hi));
}

// Where sqrt(S(v) - S^)/s = q between v_in (inside) and v_out (outside), by bisection.
double Limit(const std::function<double(double)>& profile, double ssr, double s, double q, double v_in, double v_out) {
    for (int i = 0; i < 200; ++i) {
        double m = 0.5 * (v_in + v_out);
        (std::sqrt(std::max(0.0, profile(m) - ssr)) / s < q ? v_in : v_out) = m;
    }
    return 0.5 * (v_in + v_out);
}

TEST(Profile, BodLimitsMatchTheProfileComputedIndependently) {
    std::ostringstream data;
    for (std::size_t i = 0; i < kTime.size(); ++i) data << kTime[i] << "," << kDemand[i] << "\n";
    SessionResult r = RunFile("VARIABLES Time,demand\nPARAMETERS A=20,K=0.5\nFUNCTION demand = A*(1-exp(-K*Time))\n"
                              "POUTPUT p.csv\nDATA\n" +
                              data.str());
    ASSERT_EQ(r.fits.size(), 1u);
    const FitReport& rep = r.fits[0];
    ASSERT_EQ(rep.profiles.size(), 2u) << Listing(r);
    const double a = rep.stats.params[0].estimate, k = rep.stats.params[1].estimate;
    const double ssr = BodSsr(a, k), s = std::sqrt(ssr / 4), q = stats::TQuantile(95, 4);
    const double k_lo = Limit(ProfileOverA, ssr, s, q, k, 0.01), k_hi = Limit(ProfileOverA, ssr, s, q, k, 10);
    const double a_lo = Limit(ProfileOverK, ssr, s, q, a, 5), a_hi = Limit(ProfileOverK, ssr, s, q, a, 100);
    const auto& pk = rep.profiles[1];
    const auto& pa = rep.profiles[0];
    ASSERT_TRUE(pk.computed && pa.computed);
    EXPECT_FALSE(pk.lower.open || pk.upper.open || pa.lower.open || pa.upper.open);
    EXPECT_NEAR(pk.lower.limit, k_lo, 1e-6 * k_lo);
    EXPECT_NEAR(pk.upper.limit, k_hi, 1e-6 * k_hi);
    EXPECT_NEAR(pa.lower.limit, a_lo, 1e-6 * a_lo);
    EXPECT_NEAR(pa.upper.limit, a_hi, 1e-6 * a_hi);
    // R's profile for this fit gives (0.14, 1.81) for K, read off a spline through a coarse grid
    // of profile points; the Wald interval is (-0.03, 1.10).
    EXPECT_NEAR(pk.lower.limit, 0.14, 0.01);
    EXPECT_NEAR(pk.upper.limit, 1.81, 0.01);
    EXPECT_NEAR(rep.stats.params[1].lower, -0.03, 0.005);
    EXPECT_NEAR(rep.stats.params[1].upper, 1.10, 0.006);
    std::string text = Words(r);
    for (const char* part : {"linear approximation (Wald)", "profile likelihood",
                             "The linear approximation (Wald) lower limit of K (-0.0327549) has the other sign"})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(Profile, LinearModelProfileIsTheWaldInterval) {
    std::ostringstream data;
    for (int i = 0; i < 15; ++i) data << i << "," << 2 + 0.5 * i + 0.3 * std::sin(3.0 * i) << "\n";
    SessionResult r = RunFile("VARIABLES x,y\nPARAMETERS a=0,b=1\nFUNCTION y = a + b*x\nCONFIDENCE 90\nDATA\n" +
                              data.str());
    ASSERT_EQ(r.fits.size(), 1u);
    const FitReport& rep = r.fits[0];
    ASSERT_EQ(rep.profiles.size(), 2u);
    for (int j = 0; j < 2; ++j) {
        const auto& p = rep.stats.params[static_cast<std::size_t>(j)];
        const auto& pi = rep.profiles[static_cast<std::size_t>(j)];
        EXPECT_NEAR(pi.lower.limit, p.lower, 1e-6 * p.se) << j;
        EXPECT_NEAR(pi.upper.limit, p.upper, 1e-6 * p.se) << j;
    }
}

TEST(Profile, SidesThatDoNotReachTheLevelAreOpen) {
    // The curve has levelled off by the first case: any rate above some value fits about as
    // well, so the profile over K levels off below the t quantile and the upper side is open.
    const std::string data = "DATA\n1,9.5\n2,10.3\n3,9.8\n4,10.2\n5,9.9\n6,10.1\n";
    const std::string head = "VARIABLES x,y\nPARAMETERS A=10,K=2\nFUNCTION y = A*(1-exp(-K*x))\n";
    SessionResult free = RunFile(head + data);
    ASSERT_EQ(free.fits.size(), 1u);
    ASSERT_EQ(free.fits[0].profiles.size(), 2u) << Listing(free);
    const auto& k = free.fits[0].profiles[1];
    EXPECT_FALSE(k.lower.open);
    EXPECT_TRUE(k.upper.open);
    EXPECT_FALSE(k.upper.open_at_bound);
    EXPECT_NE(Words(free).find("is open above: |tau| does not reach"), std::string::npos) << Listing(free);

    SessionResult bounded = RunFile(head + "CONSTRAIN 0,30\n" + data);
    ASSERT_EQ(bounded.fits[0].profiles.size(), 2u) << Listing(bounded);
    const auto& kb = bounded.fits[0].profiles[1];
    EXPECT_TRUE(kb.upper.open);
    EXPECT_TRUE(kb.upper.open_at_bound);
    EXPECT_NE(Words(bounded).find("up to the CONSTRAIN bound 30"), std::string::npos) << Listing(bounded);
}

}  // namespace
}  // namespace curvax::app
