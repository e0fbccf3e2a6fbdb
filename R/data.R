#' Daily returns of 452 S&P 500 stocks, 2003 to 2008
#'
#' Daily log returns of 452 stocks of the S&P 500 index over 1257 consecutive
#' trading days from the start of 2003 to the start of 2008, with the sector
#' and the company name of every stock. A test bed for learning a dependence
#' network: stocks of one sector tend to move together.
#'
#' @format A list with three elements:
#' \describe{
#'   \item{`returns`}{numeric matrix, 1257 days by 452 stocks, column names the
#'     ticker symbols: the natural log of each day's closing price divided by
#'     the previous day's, rounded to six decimal places.}
#'   \item{`sector`}{factor of the 10 sectors of the Global Industry
#'     Classification Standard, one entry per stock, named by ticker.}
#'   \item{`company`}{character vector of the company names, named by ticker.}
#' }
#'
#' @details The prices are not adjusted for stock splits and carry a few
#'   recording errors, so some returns are extreme (about 100 exceed 0.69 in
#'   absolute value, a halving or doubling of the price in one day). They are
#'   kept as they are; a rank-based or winsorising transformation of the
#'   returns lessens their weight.
#'
#' @source Derived from the data set `stockdata` of the R package huge
#'   (closing prices and company information, originally from Yahoo!
#'   Finance), which is distributed under the GPL-2 license; this derived
#'   data set is distributed under the same terms as kavri, GPL (>= 2). The
#'   script that derives it is `data-raw/sp500.R` in the package's sources.
#'
#' @examples
#' dim(sp500$returns)
#' table(sp500$sector)
#' fit <- kavri(sp500$returns)
#' fit
"sp500"
