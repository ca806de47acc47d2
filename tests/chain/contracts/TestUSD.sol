// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;

import {ERC20} from "@openzeppelin/contracts/token/ERC20/ERC20.sol";
import {Ownable} from "@openzeppelin/contracts/access/Ownable.sol";

// A stable coin of the local chain: six decimals like the real ones, so a test catches code that
// assumes eighteen. Only the deployer mints.
contract TestUSD is ERC20, Ownable {
    constructor() ERC20("Test USD", "TUSD") Ownable(msg.sender) {}

    function decimals() public pure override returns (uint8) {
        return 6;
    }

    function mint(address to, uint256 amount) external onlyOwner {
        _mint(to, amount);
    }
}
