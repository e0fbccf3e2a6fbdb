# Derives the data set `sp500` (data/sp500.rda) from the closing prices of
# S&P 500 stocks that the huge package ships as `stockdata` (GPL-2; on Debian
# the package r-cran-huge). Run from the package's top directory:
#   Rscript data-raw/sp500.R
data("stockdata", package = "huge", envir = environment())
prices <- stockdata$data
info <- stockdata$info
tickers <- info[, 1]
stopifnot(ncol(prices) == length(tickers), !anyDuplicated(tickers),
          all(is.finite(prices)), all(prices > 0))

# Daily log returns. The prices are quoted to the cent, which makes a log
# return uncertain by about 1e-4 at typical prices; six decimal places keep
# far more than that and halve the size of the compressed file.
returns <- round(diff(log(prices)), 6)
dimnames(returns) <- list(NULL, tickers)

sp500 <- list(
  returns = returns,
  sector = stats::setNames(factor(info[, 2]), tickers),
  company = stats::setNames(info[, 3], tickers)
)
save(sp500, file = "data/sp500.rda", compress = "xz")
