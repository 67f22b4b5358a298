#include "game/bet_info.h"

namespace korvu::game {

// The bet table handed to clients as it is. The server gives its values no meaning: bets
// are not checked against it, and the reply's currency stays "USD" whatever it holds.
// The text must stay byte for byte as clients expect it (4239 bytes).
const std::string_view BetInfo = R"json(
{
    "Betdx": {
        "BDT": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                0.8,
                2.75,
                4.5,
                8,
                16,
                40
            ],
            "symbol": "$"
        },
        "BRL": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                0.01,
                0.1,
                0.2,
                0.5,
                0.75,
                2
            ],
            "symbol": "BRL"
        },
        "IDR": {
            "dxIndex": 0,
            "enable": true,
            "isK": true,
            "mulIndex": 0,
            "rate": 1000,
            "size": [
                10,
                69,
                309,
                609,
                1208,
                2406,
                6000
            ],
            "symbol": "RP"
        },
        "INR": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                1,
                2,
                3,
                4,
                5
            ],
            "symbol": "INR"
        },
        "KHR": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                1,
                2,
                3,
                4,
                5
            ],
            "symbol": "KHR"
        },
        "MMK": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 100,
            "size": [
                1,
                2,
                10,
                50,
                100,
                200,
                500,
                1000
            ],
            "symbol": "MMK"
        },
        "PHP": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                0.05,
                0.3,
                1.25,
                2.5,
                5,
                10,
                25
            ],
            "symbol": "₱"
        },
        "PKR": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                1,
                2,
                3,
                4,
                5
            ],
            "symbol": "PKR"
        },
        "THB": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 0.1,
            "size": [
                0.05,
                0.2,
                0.75,
                1.5,
                3,
                6,
                15
            ],
            "symbol": "฿"
        },
        "USD": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 0.1,
            "size": [
                0.01,
                0.03,
                0.05,
                0.1,
                0.2,
                0.5
            ],
            "symbol": "$"
        },
        "VND": {
            "dxIndex": 0,
            "enable": true,
            "isK": false,
            "mulIndex": 0,
            "rate": 1,
            "size": [
                0.01,
                0.03,
                0.05,
                0.1,
                0.2,
                0.5
            ],
            "symbol": "₫"
        }
    },
    "Betjc": 1,
    "Betmul": [
        1,
        2,
        3,
        4,
        5,
        6,
        7,
        8,
        9,
        10
    ],
    "NoWinWildRate": 5,
    "modeConf": {
        "0": {
            "enable": false,
            "value": 100
        },
        "1": {
            "enable": false,
            "value": 100
        }
    },
    "params": "{}"
}
)json";

}  // namespace korvu::game
