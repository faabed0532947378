// The bank link files each transaction under one of its provider's spending
// categories, by code; budgets are kept by the same code. The page shows
// them by name. A code not in the table (an older one, or "Uncategorized")
// shows as itself.
export const SPENDING_CATEGORIES = [
  ['FOOD_AND_DRINK', 'Food and drink'],
  ['GENERAL_MERCHANDISE', 'Shopping'],
  ['RENT_AND_UTILITIES', 'Rent and utilities'],
  ['TRANSPORTATION', 'Transport'],
  ['TRAVEL', 'Travel'],
  ['ENTERTAINMENT', 'Entertainment'],
  ['HOME_IMPROVEMENT', 'Home improvement'],
  ['MEDICAL', 'Medical'],
  ['PERSONAL_CARE', 'Personal care'],
  ['GENERAL_SERVICES', 'Services'],
  ['GOVERNMENT_AND_NON_PROFIT', 'Government and non-profit'],
  ['LOAN_PAYMENTS', 'Loan payments'],
  ['BANK_FEES', 'Bank fees'],
  ['TRANSFER_OUT', 'Money sent out'],
  ['TRANSFER_IN', 'Money received'],
  ['INCOME', 'Income'],
  ['Uncategorized', 'Uncategorised'],
];

const LABELS = new Map(SPENDING_CATEGORIES);

export function categoryLabel(code) {
  return LABELS.get(code) || String(code ?? '');
}

// Options for a select; a stored code the table lacks stays choosable.
export function categoryOptions(current) {
  const options = SPENDING_CATEGORIES.map(([value, label]) => ({ value, label }));
  if (current && !LABELS.has(current)) options.push({ value: current, label: current });
  return options;
}
