import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { NameDialog } from './widgets.tsx';

const press = (name: string) => fireEvent.touchEnd(screen.getByRole('button', { name }));

describe('name dialog with a limit below the name it is given', () => {
  it('hands a 23-letter name back whole when only opened and closed', () => {
    const onClose = vi.fn();
    const name = 'ALEXANDRA MARIA LOUISE';
    render(<NameDialog title="Edit Your Name" initial={name} limit={20} onClose={onClose} />);
    expect(screen.getByText(`${name.length}/20`)).toBeTruthy();
    fireEvent.click(screen.getByText("I'm Done!"));
    expect(onClose).toHaveBeenCalledWith(name);
  });

  it('takes no letters past the limit, but backspace shortens it', () => {
    const onClose = vi.fn();
    render(<NameDialog title="Edit Your Name" initial={'B'.repeat(22)} limit={20} onClose={onClose} />);
    press('C');
    press('backspace');
    fireEvent.click(screen.getByLabelText('close'));
    expect(onClose).toHaveBeenCalledWith('B'.repeat(21));
  });
});

describe('name keyboard for names as people write them', () => {
  const typed = (onClose: ReturnType<typeof vi.fn>) => {
    fireEvent.click(screen.getByText("I'm Done!"));
    return onClose.mock.calls[0]?.[0] as string;
  };

  it('types an apostrophe and a hyphen', () => {
    const onClose = vi.fn();
    render(<NameDialog title="Edit Your Name" onClose={onClose} />);
    for (const key of ['O', 'apostrophe', 'B', 'space', 'A', 'hyphen', 'M']) press(key);
    expect(typed(onClose)).toBe("O'B A-M");
  });

  it('offers the accented capitals of the last letter, and the one chosen takes its place', () => {
    const onClose = vi.fn();
    render(<NameDialog title="Edit Your Name" onClose={onClose} />);
    for (const key of ['Z', 'O', 'E']) press(key);
    press('É Ñ Ł accents');
    const accents = screen.getByRole('group', { name: 'accents of E' });
    expect(accents.textContent).toBe('ÉÈÊËĒĖĘĚ');
    fireEvent.touchEnd(screen.getByRole('button', { name: 'Ë' }));
    expect(screen.queryByRole('group')).toBeNull();
    // An accented letter can be changed again, back to its plain form too.
    press('É Ñ Ł accents');
    expect(screen.getByRole('group', { name: 'accents of Ë' }).textContent).toBe('EÉÈÊĒĖĘĚ');
    press('É Ñ Ł accents');
    expect(screen.queryByRole('group')).toBeNull();
    expect(typed(onClose)).toBe('ZOË');
  });

  it('offers nothing after a letter without accents or a space', () => {
    render(<NameDialog title="Edit Your Name" onClose={vi.fn()} />);
    press('Q');
    press('É Ñ Ł accents');
    expect(screen.queryByRole('group')).toBeNull();
    press('L');
    press('É Ñ Ł accents');
    expect(screen.getByRole('group', { name: 'accents of L' }).textContent).toBe('ĹĽŁ');
    press('space');
    expect(screen.queryByRole('group')).toBeNull();
    press('É Ñ Ł accents');
    expect(screen.queryByRole('group')).toBeNull();
  });
});
